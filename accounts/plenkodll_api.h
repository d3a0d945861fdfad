// libplenkodll: the relay's record files and account stores, shared by the
// gateway, the relay and the configuration program.
//
// Every entry point is a plain C function returning a 32-bit integer; none
// throws. Failures come back as 0 (-1 for IndexFileFindFirstRecord) and are
// neither logged nor shown.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define PLENKODLL_API __attribute__((visibility("default")))
#else
#define PLENKODLL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A pair of record files, open between a successful IndexFileCreate or
// IndexFileOpen and IndexFileClose. The caller owns it and only allocates it.
typedef struct IndexFile {
  int32_t index_handle;    // -1 when not open
  int32_t data_handle;     // -1 when not open
  uint16_t record_length;  // from the index header
  int16_t reserved;        // 0
} IndexFile;

// Access rights of IndexFileOpen and PlenkoOpenUserFile.
#define INDEX_FILE_READ 0x80000000u
#define INDEX_FILE_WRITE 0x40000000u
#define INDEX_FILE_READ_WRITE (INDEX_FILE_READ | INDEX_FILE_WRITE)

// ---- Record files: <base>.K2I (sorted keys) and <base>.K2A (records) ----

// Creates both files (neither may exist) and leaves them open for reading and
// writing. record_length and spare_word use their low 16 bits.
PLENKODLL_API int IndexFileCreate(const char* base_path, int record_length, int spare_word,
                                  IndexFile* file);
// Opens an existing pair; an older .KTI/.KTA pair is converted first when no
// .K2I exists. On failure both handles are -1.
PLENKODLL_API int IndexFileOpen(const char* base_path, IndexFile* file, unsigned int access);
// Closes both files; always 1.
PLENKODLL_API int IndexFileClose(IndexFile* file);
PLENKODLL_API int IndexFileGetRecordCount(IndexFile* file);
// The record at position in key order (record_length bytes). 0 with the
// buffer untouched for a position not below the count; 0 with the buffer
// zeroed when the record cannot be read.
PLENKODLL_API int IndexFileGetRecord(IndexFile* file, unsigned int position, void* record);
// The record whose key equals key without regard to case. 0 with the buffer
// zeroed when not found; 0 with the buffer untouched for an empty key.
PLENKODLL_API int IndexFileFindRecord(IndexFile* file, const char* key, void* record);
// Stores the record (its key is the text at its start), replacing the record
// with the same key. Sets the record's last byte to 1 in the caller's buffer.
PLENKODLL_API int IndexFileInsertRecord(IndexFile* file, void* record);
PLENKODLL_API int IndexFileDeleteRecord(IndexFile* file, const char* key);
// Position of the first record whose key begins with prefix (case ignored),
// with the record in the buffer; -1 (buffer zeroed) when none. An empty
// prefix gives 0 and leaves the buffer untouched.
PLENKODLL_API int IndexFileFindFirstRecord(IndexFile* file, const char* prefix, void* record);

// ---- Relay account stores beside the host program ----

// Record sizes of the stores.
#define RELAY_USER_RECORD_SIZE 512
#define RELAY_ALIAS_RECORD_SIZE 256
#define VASP_ACCOUNT_RECORD_SIZE 511
#define VASP_ROUTE_RECORD_SIZE 511

PLENKODLL_API int PlenkoOpenUserFile(IndexFile* file, unsigned int access);
PLENKODLL_API int PlenkoCloseUserFile(IndexFile* file);
PLENKODLL_API int PlenkoGetUserCount(void);
PLENKODLL_API int PlenkoGetUserRecord(IndexFile* file, unsigned int position, void* record);
PLENKODLL_API int PlenkoFindUserRecord(const char* phone_number, void* record);
// Inserts or replaces; logs "Add" or "Modify" in USERDEF.LOG on success.
PLENKODLL_API int PlenkoAddUser(void* record);
// Deletes; logs "Delete" on success. The alias and the user's directory stay.
PLENKODLL_API int PlenkoDeleteUser(const char* phone_number);
// Copies the phone number of the alias (at most 50 characters and a NUL)
// into phone_number, a buffer of at least 51 bytes.
PLENKODLL_API int PlenkoFindAlias(const char* alias, char* phone_number);
// Alias and phone number are cut to 50 characters.
PLENKODLL_API int PlenkoAddAlias(const char* alias, const char* phone_number);
PLENKODLL_API int PlenkoDeleteAlias(const char* alias);

// Inbound VASP accounts ("VASPIN"). VASPGetUserRecord takes a handle the
// caller opened with IndexFileOpen on the store's base path.
PLENKODLL_API int VASPFindUserRecord(const char* name, void* record);
PLENKODLL_API int VASPGetUserCount(void);
PLENKODLL_API int VASPGetUserRecord(IndexFile* file, unsigned int position, void* record);
PLENKODLL_API int VASPAddUser(void* record);
PLENKODLL_API int VASPDeleteUser(const char* name);

// Outbound routes ("VASPOUT"), the same way.
PLENKODLL_API int VASPOutFindUserRecord(const char* name, void* record);
PLENKODLL_API int VASPOutGetUserCount(void);
PLENKODLL_API int VASPOutGetUserRecord(IndexFile* file, unsigned int position, void* record);
PLENKODLL_API int VASPOutAddUser(void* record);
PLENKODLL_API int VASPOutDeleteUser(const char* name);

#ifdef __cplusplus
}
#endif
