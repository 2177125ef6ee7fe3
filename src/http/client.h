// A small HTTP client over libcurl: GET and POST, caller headers, one total time limit
// per request, and redirects followed by this code (never by libcurl) so that the
// caller can veto each hop and choose the headers it carries.
//
//   auto client = http::Client::create({.time_limit = std::chrono::seconds(10)});
//   auto reply = client->send({.method = http::Method::Post, .url = url,
//                              .headers = {{"Content-Type", "application/json"}}, .body = json});
//
// Without a redirect policy, redirects (301, 302, 303, 307, 308) are followed up to
// max_redirects; headers that carry credentials (Authorization, Cookie,
// Proxy-Authorization) are dropped for good once a hop leaves the first URL's
// scheme, host and port. 303, and 301/302 after a POST, continue as a GET without body.
//
// Back-end code does not build this client directly: the Port Director's guarded client
// (egress/guarded_client.h) wraps it with the policy every outbound request passes.
//
// Thread safety: a Client serves one request at a time; build one per thread or call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "lib/result.h"

namespace anvil::http {

enum class Method { Get, Post };

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header &) const = default;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::string body; // sent with Post only
};

struct Response {
  long status = 0;
  std::string url;             // the URL that gave this response, after any redirects
  std::vector<Header> headers; // of this response only
  std::string body;
};

// A redirect the client is about to follow. The policy may edit `headers`.
struct Redirect {
  int followed = 0; // redirects already followed in this chain (0 for the first)
  long status = 0;
  std::string from;            // URL that answered with the redirect
  std::string to;              // absolute target, resolved against `from`
  Method method = Method::Get; // method of the next request
  std::vector<Header> headers; // headers the next request will carry
};

enum class RedirectAction { Follow, Stop }; // Stop: the redirect response is the final one

// Called before each redirect within the hop limit; an error fails the request.
using RedirectPolicy = std::function<Expected<RedirectAction>(Redirect &)>;

// A socket the client is about to open (every address tried, every hop).
struct Connection {
  const sockaddr *address = nullptr;
  socklen_t length = 0;
  int hop = 0; // 0 for the URL asked for, n for the n-th redirect target
};

// Called before each socket opens; an error means no socket and fails the request
// (unless another address of the same host is allowed and connects).
using ConnectGuard = std::function<Status(const Connection &)>;

struct Options {
  std::chrono::milliseconds time_limit{30'000}; // whole request, redirects included
  int max_redirects = 10;                       // past this, a redirect is the final response
  RedirectPolicy on_redirect;                   // empty: follow within the hop limit
  ConnectGuard on_connect;                      // empty: any destination
  std::size_t max_body_bytes = 64u << 20;       // a larger reply fails the request
};

// Why a request did not complete.
struct Failure {
  enum class Kind {
    Unreachable, // no connection, time limit, transfer error, oversized reply
    Refused,     // a redirect policy or connect guard said no; `message` is its text
    Aborted,     // the caller ended it (an Abort, or its body sink said no)
  };
  Kind kind = Kind::Unreachable;
  int hop = 0; // the request that failed: 0 for the URL asked for, n for the n-th redirect target
  std::string message;
};

// Ends a request from another thread. abort() shuts the request's socket at once, so
// the peer sees the close even while the client waits for data, and the request fails
// as Failure::Kind::Aborted. Before the socket exists, none is opened.
//
// Thread safety: abort() and aborted() may be called from any thread.
class Abort {
public:
  void abort();
  bool aborted() const { return aborted_.load(); }

  // For the client: its sockets, held under the lock so that abort() never touches a
  // descriptor the client has already closed (and the system may have reused).
  void attach(int fd);
  void detach(int fd);

private:
  std::atomic<bool> aborted_ = false;
  std::mutex mutex_;
  std::vector<int> fds_; // more than one while addresses race to connect
};

// Takes the body of a final 2xx response as it arrives, in pieces split anywhere;
// false ends the request (Failure::Kind::Aborted). Other responses (redirects, errors)
// are read whole into Response::body as usual.
using BodySink = std::function<bool(std::string_view)>;

struct StreamOptions {
  BodySink on_body;
  std::shared_ptr<Abort> abort; // may be null
};

class Client {
public:
  // Fails with "Could not build the HTTP client: {}".
  static Expected<Client> create(Options options = {});

  Client(Client &&) noexcept;
  Client &operator=(Client &&) noexcept;
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  ~Client();

  std::expected<Response, Failure> send(Request request);
  // The same with the body of a 2xx final response handed to stream.on_body as it
  // arrives (the Response's body is then empty), and an abort from another thread.
  std::expected<Response, Failure> send(Request request, StreamOptions stream);

private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Case-insensitive header lookup; nullptr when absent.
const Header *find_header(const std::vector<Header> &headers, std::string_view name);

} // namespace anvil::http
