// Test support of the MMS submission tests: a relay stand-in (Python) on
// 127.0.0.1 that records the gateway's POST and serves files, a reader of
// binary MMS headers written from the encapsulation's rules (independent of
// the gateway's own), and the parts of a message as the system reads them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_test_support.h"
#include "core/mms_test_support.h"
#include "core/spool_test_support.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"

namespace gw::testing_support {

// One header field: its code and its encoded value.
struct MmsField {
  uint8_t code = 0;
  std::string value;
};

// The header fields up to and including Content-Type (0x84). A value is a
// Short-integer (one octet of 0x80 and above), a Value-length (0-30, or 31
// and a uintvar) and its octets, or a text up to and including its NUL.
inline std::vector<MmsField> ReadMmsFields(std::string_view data) {
  std::vector<MmsField> fields;
  size_t i = 0;
  while (i < data.size()) {
    MmsField f;
    f.code = static_cast<uint8_t>(data[i++]);
    if (i >= data.size()) break;
    const uint8_t first = static_cast<uint8_t>(data[i]);
    size_t end = i;
    if (first >= 0x80) {
      end = i + 1;
    } else if (first <= 30) {
      end = i + 1 + first;
    } else if (first == 31) {
      size_t j = i + 1;
      uint32_t len = 0;
      while (j < data.size() && (static_cast<uint8_t>(data[j]) & 0x80)) {
        len = (len << 7) | (static_cast<uint8_t>(data[j++]) & 0x7F);
      }
      if (j < data.size()) len = (len << 7) | static_cast<uint8_t>(data[j++]);
      end = j + len;
    } else {
      end = data.find('\0', i);
      end = end == std::string_view::npos ? data.size() : end + 1;
    }
    if (end > data.size()) break;
    f.value = std::string(data.substr(i, end - i));
    i = end;
    fields.push_back(f);
    if (f.code == 0x84) break;
  }
  return fields;
}

inline std::optional<std::string> FieldValue(const std::vector<MmsField>& fields, uint8_t code) {
  for (const MmsField& f : fields) {
    if (f.code == code) return f.value;
  }
  return std::nullopt;
}

inline std::vector<std::string> FieldValues(const std::vector<MmsField>& fields, uint8_t code) {
  std::vector<std::string> out;
  for (const MmsField& f : fields) {
    if (f.code == code) out.push_back(f.value);
  }
  return out;
}

// A text value without its NUL.
inline std::string Text(std::string v) {
  if (!v.empty() && v.back() == '\0') v.pop_back();
  return v;
}

// The relay stand-in of tests/mms_web/relay_peer.py.
class RelayPeer {
 public:
  explicit RelayPeer(const platform::TempDir& dir) : dir_(dir.file("relay")) {
    std::filesystem::create_directories(dir_ + "/files");
    const std::string script = (std::filesystem::path(GW_SOURCE_DIR) / "tests" / "mms_web" / "relay_peer.py").string();
    const std::string port_file = dir_ + "/port";
    peer_.emplace("python3 " + script + " " + port_file + " " + dir_ + " --port " +
                      std::to_string(::testing_support::FreePort()),
                  dir_ + "/peer.out");
    if (!peer_->started()) return;
    gw::testing::WaitUntil([&] { return !peer_->running() || std::filesystem::exists(port_file); });
    const std::string text = ReadFile(port_file);
    if (!text.empty()) port_ = static_cast<uint16_t>(std::stoi(text));
  }
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  void SetStatus(int status) { WriteFile(dir_ + "/status", std::to_string(status)); }
  void SetMessageId(const std::string& id) { WriteFile(dir_ + "/message_id", id); }
  // A file served at /<name>.
  void Serve(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/files/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, data);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool HasPost(int n) const { return Exists(dir_ + "/post" + std::to_string(n) + ".head"); }
  std::string PostHead(int n) const {
    return ReadFile(dir_ + "/post" + std::to_string(n) + ".head");
  }
  std::string PostBody(int n) const {
    return ReadFile(dir_ + "/post" + std::to_string(n) + ".bin");
  }

 private:
  std::string dir_;
  std::optional<gw::testing::PeerProcess> peer_;
  uint16_t port_ = 0;
};

// The parts of a binary MMS as the system reads them: name (Content-Location),
// content type (with "; charset=" when it has one) and data.
struct MmsPartRead {
  std::string name;
  std::string type;
  std::string data;
};
inline std::vector<MmsPartRead> ReadMmsParts(std::string_view mms) {
  std::vector<MmsPartRead> out;
  for (const MmsReadBack::Part& p : ReadBackMms(mms).parts) {
    std::string type = p.headers.content_type;
    if (p.headers.charset != 0) {
      type += "; charset=" + std::string(CharsetCodeToName(p.headers.charset));
    }
    out.push_back({p.headers.content_location, type, p.data});
  }
  return out;
}

// Every regular file below dir (relative paths), sorted.
inline std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace gw::testing_support
