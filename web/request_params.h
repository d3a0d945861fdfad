// The request as the web interface sees it, and its named parameters.
//
// A request is kept as one text: request line, header block and body. Its
// parameters are looked up by name each time one is needed, in the query of
// the request line first and then in the body. Names compare without regard
// to case; values are URL-decoded ("%41" -> 'A', '+' -> blank) and lose their
// trailing bytes at or below 0x20. A multipart/form-data body is first turned
// into the URL-encoded form (ParseMultipart), its uploaded files stored in a
// work directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_message.h"  // MaskCredentials for the request's debug lines

namespace gw {

// Longest value the lookups copy when a caller asks for "everything".
inline constexpr size_t kParameterValueMax = 8191;
// Longest boundary and file name taken from a multipart form.
inline constexpr size_t kMultipartTokenMax = 200;
// Uploaded files of multipart forms go to this directory of the program
// directory.
inline constexpr const char* kUploadDirectory = "TEMP";
// That directory's path, with a final '/'.
std::string UploadDirectory();
// A new name for the folder of one request's uploads in that directory,
// unique in the process and apart from those of earlier runs.
std::string NewUploadFolderName();

class WebRequest {
 public:
  WebRequest() = default;
  explicit WebRequest(std::string text);

  const std::string& text() const { return text_; }
  // Length of the header block with its closing empty line (the whole text
  // when it has none).
  size_t header_length() const { return header_length_; }
  // From the start to the first byte below 0x20.
  std::string_view request_line() const;
  std::string_view head() const { return std::string_view(text_).substr(0, header_length_); }
  std::string_view body() const { return std::string_view(text_).substr(header_length_); }
  // Puts body in place of the request's body (a buffer of its own; the head is
  // kept).
  void ReplaceBody(std::string_view body);
  // The folder of the upload directory that holds the uploaded files of a
  // request from a client (empty for a request the gateway made itself):
  // requests that upload files of one name at the same time each keep their
  // own, and the names a client gives reach only its own uploads.
  const std::string& upload_folder() const { return upload_folder_; }
  void SetUploadFolder(std::string folder) { upload_folder_ = std::move(folder); }

 private:
  // The request line is looked at for every parameter: measured once.
  void MeasureRequestLine();

  std::string text_;
  size_t header_length_ = 0;
  size_t request_line_length_ = 0;
  std::string upload_folder_;
};

// URL-decoding of a value: "%" and two hexadecimal digits become that byte,
// '+' a blank; everything else, a '%' without two digits behind it included,
// is copied. At most max_len bytes come out.
std::string DecodeUrlValue(std::string_view raw, size_t max_len = std::string::npos);

// The value of the first "name=": in the request line only right at its start
// or behind '/', '\', '?' or '&' (the value then ends at a blank too); failing
// that anywhere in the body. The value ends at '&', '?' or the end of its
// text. nullopt when the name is not there; an empty value counts as there.
std::optional<std::string> GetRequestParameter(const WebRequest& request, std::string_view name,
                                               size_t max_len = kParameterValueMax);
// The same for the n-th occurrence (from 1; 0 counts as 1), counting the
// request line's first, then the body's.
std::optional<std::string> GetRequestParameterAt(const WebRequest& request, std::string_view name,
                                                 unsigned n, size_t max_len = kParameterValueMax);
// The values of the occurrences of "name=" in the order GetRequestParameterAt
// counts them, at most max_count of them, read in one pass over the request.
std::vector<std::string> GetRequestParameterValues(const WebRequest& request, std::string_view name,
                                                   size_t max_count,
                                                   size_t max_len = kParameterValueMax);
// The whole name (not decoded) of the n-th parameter whose name starts with
// prefix, counted as GetRequestParameterAt counts; nullopt when there is no
// such occurrence or the name comes out empty.
std::optional<std::string> GetRequestParameterName(const WebRequest& request,
                                                   std::string_view prefix, unsigned n,
                                                   size_t max_len = kParameterValueMax);
// Form posts: the n-th "name=" anywhere in the body (from 1), the value ending
// at '&', '?' or a blank. nullopt when absent or when the value is empty.
std::optional<std::string> GetFormParameter(const WebRequest& request, std::string_view name,
                                            size_t max_len = kParameterValueMax);
std::optional<std::string> GetFormParameterAt(const WebRequest& request, std::string_view name,
                                              unsigned n, size_t max_len = kParameterValueMax);

// The value of GetRequestParameter, or "" when absent.
std::string RequestValue(const WebRequest& request, std::string_view name,
                         size_t max_len = kParameterValueMax);
// Whether "name=" is present at all.
bool HasRequestParameter(const WebRequest& request, std::string_view name);
// Whether it is present with a non-empty value.
bool RequestParameterGiven(const WebRequest& request, std::string_view name);

// Offset of the first occurrence of needle in block (bytes, NULs included),
// npos when absent.
size_t FindBytes(std::string_view block, std::string_view needle);
// The part of a path after its last '/' or '\'.
std::string_view FileBaseName(std::string_view path);

// The file of the upload directory that the name in a request stands for,
// relative to that directory: in the request's own folder when it has one,
// else the name as it stands.
std::string UploadRelativeName(const WebRequest& request, const std::string& name);

// The files a request's multipart form stored in the upload directory. They
// serve that request only: whatever the answer, they are removed when the
// request is over (those its handling took away already are simply gone).
class RequestUploads {
 public:
  RequestUploads() = default;
  ~RequestUploads();
  RequestUploads(const RequestUploads&) = delete;
  RequestUploads& operator=(const RequestUploads&) = delete;

  void Add(const std::string& path);
  bool empty() const { return paths_.empty(); }
  // The request's own folder, removed with the files when they go.
  void RemoveFolderWhenDone(std::string folder) { folder_ = std::move(folder); }

 private:
  std::vector<std::string> paths_;
  std::string folder_;
};

// Turns a multipart/form-data body into "name=value&" fields, in the order of
// the form, so that the lookups above find them as if they had been posted
// URL-encoded. A value is the field's text (blank as '+', '+', '&', '?' and
// '%' percent-encoded, so that it reads back unchanged) or, for a file field,
// the file's base name; the file's data is stored under that name in
// upload_dir (created when missing; an existing file is replaced) and its
// path goes into uploads; of more than kMaxMessageParts file fields (more
// than a message holds, core/mms_headers.h) the first are stored and the
// others only named. A request that is no multipart form, or whose form has
// no boundary, is left as it is. True when the body was rewritten.
bool ParseMultipart(WebRequest& request, const std::string& upload_dir, RequestUploads& uploads);

}  // namespace gw
