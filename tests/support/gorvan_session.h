// The configuration program driven through its front end with curl: gorvan
// prints its address (with the key) into GORVAN.URL; a session keeps the
// cookie, and each post carries the view and token of the last page served.
#pragma once

#include <string>

#include "tests/support/gateway_process.h"

namespace testing_support {

class GorvanSession {
 public:
  // Opens the sheet at the address in the program directory's GORVAN.URL
  // once gorvan has written it; false when it did not within the deadline.
  bool Open(const std::string& program_dir) {
    const std::string url_file = program_dir + "/GORVAN.URL";
    if (!WaitFor([&] { return ReadFile(url_file).find("key=") != std::string::npos; })) {
      return false;
    }
    std::string url = ReadFile(url_file);
    url.erase(url.find_last_not_of("\r\n") + 1);
    base_ = url.substr(0, url.find("/?"));
    jar_ = program_dir + "/curl.jar";
    page = Curl("-c " + jar_ + " '" + url + "'");
    return page.find("HTTP/1.0 200") != std::string::npos;
  }

  // Posts the fields (form-encoded, as the page's form would).
  void Post(const std::string& fields) {
    page = Curl("-b " + jar_ + " --data '" + fields + "&view=" + Hidden("view") +
                "&token=" + Hidden("token") + "' " + base_ + "/");
  }

  bool Shows(const std::string& text) const { return page.find(text) != std::string::npos; }

  // The value of a hidden field of the last page.
  std::string Hidden(const std::string& name) const {
    const std::string marker = "name=\"" + name + "\" value=\"";
    const size_t at = page.find(marker);
    if (at == std::string::npos) return {};
    const size_t from = at + marker.size();
    return page.substr(from, page.find('"', from) - from);
  }

  // The value of the sheet's tab of that title; "" when none.
  std::string TabValue(const std::string& title) const {
    const size_t end = page.find(">" + title + "</button>");
    if (end == std::string::npos) return "";
    const size_t at = page.rfind("name=\"tab\" value=\"", end);
    if (at == std::string::npos) return "";
    const size_t from = at + 18;
    return page.substr(from, page.find('"', from) - from);
  }

  // The value of the option of a list showing that text; "" when none.
  std::string OptionValue(const std::string& text) const {
    const size_t option = page.find(">" + text + "</option>");
    if (option == std::string::npos) return "";
    const size_t at = page.rfind("value=\"", option);
    if (at == std::string::npos) return "";
    return page.substr(at + 7, page.find('"', at + 7) - at - 7);
  }

  std::string page;  // the last page served

 private:
  std::string base_;
  std::string jar_;
};

}  // namespace testing_support
