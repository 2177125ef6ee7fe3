/*
 * Runs a scripted HTTP/1.1 responder for tests on one background thread. The constructor checks
 * the script and the loopback host, binds, reads back the bound port and creates an eventfd as the
 * stop signal before starting serve(). serve() handles one connection at a time: it accepts, picks
 * the answer by connection count, reads and records the request under mutex_, then replies and
 * closes the socket or holds it open. The destructor signals the eventfd and joins the thread, and
 * only then closes the two descriptors that serve() polls.
 */
#include "support/http_receiver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace anvil::test {

namespace {

// Folds each byte through unsigned char so std::tolower stays defined for bytes above 127; strings
// of different lengths compare unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Codes outside the list still get a well-formed status line, with the generic phrase Status.
std::string reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 204:
    return "No Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 500:
    return "Internal Server Error";
  default:
    return "Status";
  }
}

// Loops because send may write only part of the data; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and any error ends the reply silently.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace

// Linear scan in arrival order, so the first of duplicate headers wins.
const std::string *RecordedRequest::header(std::string_view name) const {
  for (const auto &[key, value] : headers)
    if (iequals(key, name))
      return &value;
  return nullptr;
}

Receiver::Receiver(std::vector<Answer> script, std::string host, uint16_t port)
    : script_(std::move(script)), host_(std::move(host)) {
  if (script_.empty())
    throw std::invalid_argument("the receiver needs at least one answer");
  // Loopback only: the tests never listen on, or connect to, any other address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127)
    throw std::invalid_argument("the receiver listens on 127.0.0.0/8 only: " + host_);
  address.sin_port = htons(port);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(listen_fd_);
    throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", host_, port, std::strerror(error)));
  }
  // Reads back the port the system picked when port was 0; url() and port() report it.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length);
  port_ = ntohs(address.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

Receiver::~Receiver() {
  uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string Receiver::url(std::string_view path) const { return fmt::format("http://{}:{}{}", host_, port_, path); }

std::vector<RecordedRequest> Receiver::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool Receiver::read_request(int fd, RecordedRequest &out) {
  std::string data;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view head(data.data(), header_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  out.method = std::string(request_line.substr(0, first_space));
  out.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  std::size_t content_length = 0;
  // at points at the CRLF before each header line and next at the one after it; the last line has
  // no CRLF inside head, so npos takes the rest. For a head of GET / HTTP/1.1, CRLF, Host: x,
  // line_end is 14 and the one line is Host: x.
  for (std::size_t at = line_end; at != std::string_view::npos && at < head.size();) {
    auto next = head.find("\r\n", at + 2);
    std::string_view line =
        head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      if (iequals(name, "Content-Length"))
        content_length = std::stoul(std::string(value));
      out.headers.emplace_back(std::move(name), std::string(value));
    }
    at = next;
  }
  // Bytes read past the blank line already begin the body; reading continues until Content-Length
  // is reached, and a closed connection or timeout drops the request unrecorded.
  out.body = data.substr(header_end + 4);
  while (out.body.size() < content_length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return false;
    out.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void Receiver::serve() {
  std::vector<int> held; // connections never answered
  for (;;) {
    // The stop eventfd is checked first, so stopping wins when both are ready.
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (fds[0].revents)
      break;
    if (!(fds[1].revents & POLLIN))
      continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // Clamps to the last answer: with two answers, the third connection (connections_ is 2) gets
    // index 1.
    const Answer &answer = script_[std::min<std::size_t>(connections_, script_.size() - 1)];
    ++connections_;
    timeval limit{5, 0}; // a stalled client cannot wedge the receiver
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    RecordedRequest request;
    if (read_request(fd, request)) {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    // Status 0 keeps the socket open and unanswered until serve() exits, so the client waits or
    // times out.
    if (answer.status == 0) {
      held.push_back(fd);
      continue;
    }
    // The reply never has a body, so Content-Length is 0; Connection: close matches closing the
    // socket after each reply.
    std::string reply = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n", answer.status,
                                    reason(answer.status));
    for (const auto &line : answer.headers)
      reply += line + "\r\n";
    reply += "\r\n";
    send_all(fd, reply);
    ::close(fd);
  }
  for (int fd : held)
    ::close(fd);
}

} // namespace anvil::test
