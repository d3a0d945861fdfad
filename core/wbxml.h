// The frame shared by the gateway's WBXML compilers: each compiler turns one
// kind of XML document (push content, settings, rights objects, e-mail
// notifications) into WBXML octets. The compilers are not general XML parsers:
// a compiler knows the element names, attribute names and attribute values of
// its document type, writes their tokens and drops whatever it does not know.
//
// The frame does what all compilers share: it finds the document's encoding
// and root, scans the markup, keeps the stack of open elements, writes the
// header, element tokens and string table, and encodes text. A compiler is a
// WbxmlCompiler subclass that gives its definition (root, header octets, tag
// table) and its attributes; CompileWbxmlDocument runs it over one document.
//
// Every working area is bounded: the open-element stack, the string table and
// the attribute area of one element have fixed limits, and the output grows at
// most linearly with the document. Nothing is recursive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gw {

// Global tokens.
inline constexpr uint8_t kWbxmlSwitchPage = 0x00;
inline constexpr uint8_t kWbxmlEnd = 0x01;
inline constexpr uint8_t kWbxmlEntity = 0x02;
inline constexpr uint8_t kWbxmlStrI = 0x03;
inline constexpr uint8_t kWbxmlExtI0 = 0x40;
inline constexpr uint8_t kWbxmlExtI1 = 0x41;
inline constexpr uint8_t kWbxmlExtI2 = 0x42;
inline constexpr uint8_t kWbxmlExtT0 = 0x80;
inline constexpr uint8_t kWbxmlExtT1 = 0x81;
inline constexpr uint8_t kWbxmlExtT2 = 0x82;
inline constexpr uint8_t kWbxmlStrT = 0x83;
inline constexpr uint8_t kWbxmlOpaque = 0xC3;
// Added to an element token.
inline constexpr uint8_t kWbxmlHasContent = 0x40;
inline constexpr uint8_t kWbxmlHasAttributes = 0x80;
// Charset of every compiled document: UTF-8 (MIBenum 106).
inline constexpr uint8_t kWbxmlCharsetUtf8 = 0x6A;

// Limits of the working areas of one compilation.
inline constexpr size_t kWbxmlStringTableSize = 16384;  // octets of the string table
// Encoded attributes of one element: room for any single attribute (a value
// of kWbxmlMaxAttributeValue characters takes at most three octets each).
inline constexpr size_t kWbxmlAttributeAreaSize = 32768;
inline constexpr size_t kWbxmlMaxTextRun = 8191;  // characters of a text run or CDATA section
inline constexpr size_t kWbxmlMaxAttributeValue = 8192;  // characters of an attribute value kept
inline constexpr size_t kWbxmlNameCompareLength = 499;   // characters of an element name compared
inline constexpr size_t kWbxmlStackNameLength = 79;      // characters of a name kept on the stack
inline constexpr size_t kWbxmlMaxVariableName = 1023;    // characters of a '$' variable name kept
// Open elements at most; an opening tag beyond it ends the scan, and the
// partial document, its open elements closed, is the result.
inline constexpr size_t kWbxmlMaxOpenElements = 4096;

// One element of a tag table: the name (compared without regard to case), its
// token and its tag code page.
struct WbxmlTagEntry {
  std::string_view name;
  uint8_t token;
  uint8_t page = 0;
};
using WbxmlTagTable = std::span<const WbxmlTagEntry>;

// The element tables of the compilers.
extern const WbxmlTagTable kSiTags;               // si, indication, info, item
extern const WbxmlTagTable kSlTags;               // sl
extern const WbxmlTagTable kCoTags;               // co, invalidate-object, invalidate-service
extern const WbxmlTagTable kDrmRightsTags;        // o-ex:rights ... o-dd:interval
extern const WbxmlTagTable kEmnTags;              // emn
extern const WbxmlTagTable kSyncMlTags;           // SyncML (page 0) and MetInf (page 1)
extern const WbxmlTagTable kOmaProvisioningTags;  // wap-provisioningdoc, characteristic, parm
extern const WbxmlTagTable kOtaTags;              // CHARACTERISTIC-LIST, CHARACTERISTIC, PARM
extern const WbxmlTagTable kNokiaPocTags;         // characteristic, parm
extern const WbxmlTagTable kOtaSyncSettingsTags;  // Addr ... Version
extern const WbxmlTagTable kOtaWvSettingsTags;    // WVCommon ... WVUserID

// The entry whose name equals the first kWbxmlNameCompareLength characters of
// name without regard to case; nullptr when the name is unknown.
const WbxmlTagEntry* FindWbxmlTag(WbxmlTagTable table, std::string_view name);

// The string table of one document: NUL-terminated strings back to back, at
// most kWbxmlStringTableSize octets.
class WbxmlStringTable {
 public:
  // Appends the text and its NUL; the entry's offset, or nullopt (table
  // unchanged) when it would outgrow the table or the text holds a NUL.
  std::optional<uint32_t> Add(std::string_view text);
  // Offset of the entry equal to text (same case), the first one on a tie.
  std::optional<uint32_t> Find(std::string_view text) const;
  // Offset of the first entry equal to text without regard to case.
  std::optional<uint32_t> FindNoCase(std::string_view text) const;
  bool empty() const { return bytes_.empty(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  // Offsets of the entries by their length, in table order.
  std::unordered_map<size_t, std::vector<uint32_t>> by_length_;
};

enum class WbxmlTextMode { kContent, kAttribute };

// Appends the WBXML encoding of a text run, CDATA section or attribute value:
// entity references, '$' variable references ("$$" is one '$'), string-table
// references, numeric character references and inline strings, with the text
// read as UTF-8 or, when document_is_utf8 is false, in code_page. An empty
// text writes nothing.
void XmlTextToWbxml(const WbxmlStringTable& table, std::string text, std::vector<uint8_t>& out,
                    WbxmlTextMode mode, int code_page, bool document_is_utf8);

// Reads an attribute value. eq is the position of the '=' after the name; the
// '=' and bytes up to 0x20 behind it are passed. A value in double quotes or
// apostrophes runs to the matching quote, which is consumed; an unquoted value
// runs to the end, a quote, '>' or '/' (blanks do not end it). At most
// max_chars characters are kept in value. Returns the position after the value.
size_t ReadAttributeValue(std::string_view text, size_t eq, std::string& value,
                          size_t max_chars = kWbxmlMaxAttributeValue);

// The decimal digits of the value packed two to an octet (first digit in the
// high nibble, a lone last digit with a low nibble of 0), trailing 0x00 octets
// dropped but the first octet always kept; empty when the value has no digit.
// "2002-04-16T12:00:00Z" packs to 20 02 04 16 12.
std::vector<uint8_t> PackDigitsBcd(std::string_view value);

// Appends a date attribute: its token, OPAQUE, the octet count and the packed
// digits of the value. A value without digits appends nothing.
void AppendWbxmlDate(std::vector<uint8_t>& out, uint8_t token, std::string_view value);

// A value prefix with its attribute start token (URL schemes and the like).
struct WbxmlPrefixToken {
  std::string_view prefix;
  uint8_t token;
};

// The attribute area of the element being opened; bounded by
// kWbxmlAttributeAreaSize (an attribute that would overflow it is dropped
// whole by the frame).
using WbxmlAttributeArea = std::vector<uint8_t>;

// One kind of document. A compiler object serves one call: it may keep state
// between the frame's calls into it.
class WbxmlCompiler {
 public:
  struct Definition {
    std::string_view name;                   // routine name of its debug-log lines
    std::vector<std::string_view> roots;     // searched in this order, exact case
    std::vector<std::string_view> closings;  // closing elements that end the scan
    uint8_t version;                         // 0x01 to 0x03
    // One-octet public identifier; 0 means the identifier is the string table
    // entry at offset 0 (written as 0x00 0x00).
    uint8_t public_id;
    WbxmlTagTable tags;
    std::vector<std::string_view> attributes;  // known attribute names, in the order tried
  };

  explicit WbxmlCompiler(Definition definition) : def_(std::move(definition)) {}
  virtual ~WbxmlCompiler() = default;
  WbxmlCompiler(const WbxmlCompiler&) = delete;
  WbxmlCompiler& operator=(const WbxmlCompiler&) = delete;

  const Definition& definition() const { return def_; }

  // Fills the string table before the body is compiled; the whole document
  // is given. Default: the table stays empty.
  virtual void FillStringTable(std::string_view document, WbxmlStringTable& table);
  // Encodes attribute number index of definition().attributes into area;
  // value is absent when no '=' followed the name. What one call adds is
  // taken back whole when it leaves the area beyond kWbxmlAttributeAreaSize.
  virtual void CompileAttribute(size_t index, const std::optional<std::string>& value,
                                WbxmlAttributeArea& area) = 0;
  // Encodes a text run (whitespace already collapsed) or a CDATA section.
  // Default: XmlTextToWbxml in content mode.
  virtual void CompileText(std::string text, bool cdata, std::vector<uint8_t>& out);
  // Called at every '<' of the body, before the tag is read.
  virtual void OnMarkup() {}
  // Called after an opening tag of a known element has been written.
  virtual void OnElementOpened(const WbxmlTagEntry& /*tag*/, bool /*has_content*/) {}

 protected:
  // Encodes a value in attribute mode with this document's table and encoding.
  void AppendAttributeString(WbxmlAttributeArea& area, std::string_view value) const;
  // Writes the token of the first prefix that starts the value (compared
  // without regard to case) and the rest of the value as a string; the plain
  // token and the whole value when no prefix matches.
  void AppendPrefixedValue(WbxmlAttributeArea& area, std::string_view value,
                           std::span<const WbxmlPrefixToken> prefixes, uint8_t plain_token) const;
  const WbxmlStringTable& string_table() const { return table_; }
  int code_page() const { return code_page_; }
  bool document_is_utf8() const { return utf8_; }

 private:
  friend size_t CompileWbxmlDocument(WbxmlCompiler&, std::string_view, bool, std::vector<uint8_t>&);
  Definition def_;
  WbxmlStringTable table_;
  int code_page_ = 0;
  bool utf8_ = true;
};

// Compiles the document (a NUL byte ends it) into out (replaced). Returns the
// output length, 0 (and out empty) when none of the compiler's roots is found.
size_t CompileWbxmlDocument(WbxmlCompiler& compiler, std::string_view document,
                            bool document_is_utf8, std::vector<uint8_t>& out);

}  // namespace gw
