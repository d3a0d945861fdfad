#include "config/front_end.h"

#include <fstream>
#include <iterator>

#include "core/http_server.h"
#include "core/net_connection.h"
#include "platform/os/dir_list.h"
#include "web/request_params.h"

namespace gorvan {
namespace {

constexpr const char* kCookieName = "gorvan";
constexpr int kAcceptSliceMs = 500;

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
  }
  return "Error";
}

std::string Response(int status, std::string_view content_type, std::string_view body,
                     std::string_view extra_header = {}) {
  std::string r = "HTTP/1.0 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  r += "Content-Type: " + std::string(content_type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Cache-Control: no-store\r\nX-Frame-Options: DENY\r\n";
  // Our own stylesheet and script only, talking to us only.
  r += "Content-Security-Policy: default-src 'none'; style-src 'self'; script-src 'self'; "
       "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'\r\n";
  r += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  r += "Connection: close\r\n";
  r += extra_header;
  r += "\r\n";
  r += body;
  return r;
}

std::string Refused(int status, std::string_view why = {}) {
  return Response(
      status, "text/plain",
      std::string(Reason(status)) + (why.empty() ? "" : ": ") + std::string(why) + "\n");
}

// The value of name in a Cookie header.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string item = Trim(header.substr(0, semi));
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=') {
      return item.substr(name.size() + 1);
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

}  // namespace

std::optional<FrontEndRequest> ParseFrontEndRequest(const std::string& raw) {
  size_t head_end = raw.find("\r\n\r\n");
  size_t body_at = head_end == std::string::npos ? std::string::npos : head_end + 4;
  if (head_end == std::string::npos) {
    head_end = raw.find("\n\n");
    if (head_end == std::string::npos) return std::nullopt;
    body_at = head_end + 2;
  }
  std::string_view head(raw.data(), head_end);
  size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || Trim(line.substr(sp2 + 1)).rfind("HTTP/", 0) != 0) {
    return std::nullopt;
  }
  FrontEndRequest r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 1);
    line_end = head.find('\n');
    std::string_view h = head.substr(0, line_end);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Trim(h.substr(0, colon));
    if (platform::EqualsNoCase(name, "Host")) r.host = Trim(h.substr(colon + 1));
    if (platform::EqualsNoCase(name, "Cookie")) r.cookie = Trim(h.substr(colon + 1));
    if (platform::EqualsNoCase(name, "Origin")) r.origin = Trim(h.substr(colon + 1));
  }
  r.body = raw.substr(body_at);
  return r;
}

std::vector<std::pair<std::string, std::string>> ParseFormFields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    if (!item.empty()) {
      size_t eq = item.find('=');
      fields.push_back({gw::DecodeUrlValue(item.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : gw::DecodeUrlValue(item.substr(eq + 1))});
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return fields;
}

FrontEndServer::FrontEndServer(platform::ui::WebHost& host) : host_(host) {}

FrontEndServer::~FrontEndServer() { Stop(); }

bool FrontEndServer::Start(uint16_t port) {
  listener_ = platform::TcpListener::Listen("127.0.0.1", port);
  if (!listener_) return false;
  port_ = listener_->port();
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FrontEndServer::Stop() {
  stopping_ = true;
  if (listener_) listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void FrontEndServer::Reap() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string FrontEndServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?key=" + host_.token();
}

void FrontEndServer::AcceptLoop() {
  while (!stopping_) {
    auto r = listener_->Accept(kAcceptSliceMs);
    if (r.status == platform::TcpListener::AcceptStatus::kClosed) return;
    Reap();
    if (r.status != platform::TcpListener::AcceptStatus::kAccepted) continue;
    if (active_.load() >= kFrontEndConnectionsMax) {
      platform::SendAll(r.socket.fd(), Refused(503), 1000);
      continue;
    }
    ++active_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.push_back({std::thread([this, done, s = std::move(r.socket)]() mutable {
                          Serve(std::move(s));
                          done->store(true);
                        }),
                        done});
  }
}

void FrontEndServer::Serve(platform::Socket socket) {
  std::string peer = platform::GetPeerAddress(socket.fd());
  gw::Connection connection(std::move(socket));
  std::string raw;
  // A connection a browser opened ahead and left idle ends with the server.
  gw::ProcessReadOptions options;
  options.stop = &stopping_;
  if (gw::ProcessRead(connection, raw, options)) {
    auto request = ParseFrontEndRequest(raw);
    gw::SendData(connection, request ? Answer(*request, peer) : Refused(400));
  }
  --active_;
}

std::string FrontEndServer::Answer(const FrontEndRequest& request, std::string_view peer) {
  if (peer.rfind("127.", 0) != 0) return Refused(403);
  const std::string port = std::to_string(port_);
  if (request.host != "127.0.0.1:" + port && !platform::EqualsNoCase(request.host, "localhost:" + port)) {
    return Refused(
        403, "the configuration pages answer only at 127.0.0.1:" + port + " or localhost:" + port);
  }
  // A browser names the page a form was posted from: only our own.
  if (request.method == "POST" && !request.origin.empty() &&
      !platform::EqualsNoCase(request.origin, "http://" + request.host)) {
    return Refused(403, "the form was posted from another site (" + request.origin + ")");
  }
  std::string path = request.target;
  std::string query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  std::string key;
  std::vector<std::pair<std::string, std::string>> query_fields;
  for (auto& [k, v] : ParseFormFields(query)) {
    if (k == "key") {
      key = v;
    } else {
      query_fields.emplace_back(k, v);
    }
  }
  const bool by_key = key == host_.token();
  if (!by_key && CookieValue(request.cookie, kCookieName) != host_.token()) {
    return Refused(403, "open the address with the key that the configuration program printed");
  }

  if (path == "/manual" && !manual_.empty() && request.method == "GET") {
    std::ifstream in(manual_, std::ios::binary);
    if (!in) return Refused(404);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Response(200, "application/pdf", body);
  }
  platform::ui::WebRequest web;
  web.method = request.method;
  web.path = path;
  web.fields = request.method == "POST" ? ParseFormFields(request.body) : std::move(query_fields);
  platform::ui::WebResponse out = host_.Handle(web);
  std::string cookie;
  if (by_key) {
    cookie = std::string("Set-Cookie: ") + kCookieName + "=" + host_.token() +
             "; Path=/; HttpOnly; SameSite=Strict\r\n";
  }
  return Response(out.status, out.content_type, out.body, cookie);
}

}  // namespace gorvan
