/*
 * An HTTP client over libcurl that follows redirects itself. send loops over hops under one
 * deadline. Each hop's perform resets the easy handle, sets this request's options and hands the
 * body either to the caller's sink (2xx replies when streaming) or to a size-capped buffer.
 * on_open_socket runs the connection guard before any socket exists. Between hops, send rewrites
 * the method, headers and body from the redirect status and origin, and lets on_redirect refuse or
 * stop. An Abort shared with another thread shuts the request's sockets.
 */
#include "http/client.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http/curl_api.h"
#include "http/url.h"

namespace anvil::http {
namespace {

using Clock = std::chrono::steady_clock;

// Sequences of different lengths never compare equal; letters are compared without regard to case,
// byte by byte.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist *list) const { loaded_curl().slist_free_all(list); }
};

// Only these statuses are followed; any other, 300 and 304 included, is returned as the final
// response.
bool is_followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// These headers are removed once a redirect leaves the origin of the first request.
bool is_credential_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") || iequals(name, "Cookie");
}

// These headers are removed when a redirect turns the request into a GET without a body.
bool is_body_header(std::string_view name) {
  return iequals(name, "Content-Type") || iequals(name, "Content-Length") || iequals(name, "Content-Encoding");
}

} // namespace

// The flag and the socket list share one mutex with attach, so a socket opened just after abort is
// shut at once. shutdown, not close, leaves the descriptor to libcurl, which still closes it.
void Abort::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  for (int fd : fds_)
    ::shutdown(fd, SHUT_RDWR);
}

void Abort::attach(int fd) {
  std::lock_guard lock(mutex_);
  fds_.push_back(fd);
  if (aborted_)
    ::shutdown(fd, SHUT_RDWR);
}

// on_close_socket detaches before closing, so a descriptor number reused later is never shut by a
// late abort.
void Abort::detach(int fd) {
  std::lock_guard lock(mutex_);
  std::erase(fds_, fd);
}

// Returns the first header whose name matches without regard to case, or null when none does.
const Header *find_header(const std::vector<Header> &headers, std::string_view name) {
  auto it = std::ranges::find_if(headers, [&](const Header &h) { return iequals(h.name, name); });
  return it == headers.end() ? nullptr : &*it;
}

struct Client::Impl {
  struct EasyDeleter {
    void operator()(CURL *easy) const { loaded_curl().easy_cleanup(easy); }
  };

  std::unique_ptr<CURL, EasyDeleter> easy;
  Options options;

  // Per transfer.
  char error_text[CURL_ERROR_SIZE] = {};
  // send sets this before each perform, so the connection guard learns which hop a socket is for.
  int hop = 0;
  // Only the first guard refusal of a transfer is kept, since libcurl may try several addresses.
  std::string refusal;
  std::string body;
  bool body_too_large = false;
  StreamOptions stream;
  bool sink_refused = false;

  // The status is queried at each write. Only a 2xx body goes to the sink; an error reply is
  // buffered under the cap instead.
  bool streaming_this() const {
    if (!stream.on_body)
      return false;
    long status = 0;
    loaded_curl().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  }

  // Returning fewer bytes than were given makes libcurl fail the transfer; the flags set here, or
  // the Abort, tell perform why.
  static size_t on_data(char *data, size_t size, size_t count, void *user) {
    auto *self = static_cast<Impl *>(user);
    const size_t bytes = size * count;
    if (self->stream.abort && self->stream.abort->aborted())
      return 0;
    if (self->streaming_this()) {
      bool wanted = false;
      // A sink that throws counts as one that refused, since wanted stays false.
      try {
        wanted = self->stream.on_body(std::string_view(data, bytes));
      } catch (const std::exception &) {
      }
      if (!wanted) {
        self->sink_refused = true;
        return 0;
      }
      return bytes;
    }
    // For example, with max_body_bytes of 1000 and 900 bytes held, a 200-byte write is refused and
    // none of it is kept.
    if (self->body.size() + bytes > self->options.max_body_bytes) {
      self->body_too_large = true;
      return 0; // makes libcurl abort the transfer
    }
    self->body.append(data, bytes);
    return bytes;
  }

  static curl_socket_t on_open_socket(void *user, curlsocktype, curl_sockaddr *address) {
    auto *self = static_cast<Impl *>(user);
    if (self->options.on_connect) {
      // Nothing may unwind through libcurl: a guard that cannot finish (no memory)
      // refuses the socket.
      Status allowed = fail("the connection guard failed");
      try {
        allowed = self->options.on_connect(Connection{&address->addr, address->addrlen, self->hop});
      } catch (const std::exception &) {
      }
      // A refused socket becomes CURL_SOCKET_BAD, which libcurl reports as a failed connect;
      // perform then answers the stored refusal.
      if (!allowed) {
        if (self->refusal.empty())
          self->refusal = allowed.error();
        return CURL_SOCKET_BAD;
      }
    }
    // An abort that came before the socket exists stops it from being opened.
    if (self->stream.abort && self->stream.abort->aborted())
      return CURL_SOCKET_BAD;
    // SOCK_CLOEXEC keeps the socket out of any child process, and attaching it lets abort() shut
    // it.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0 && self->stream.abort)
      self->stream.abort->attach(fd);
    return fd;
  }

  static int on_close_socket(void *user, curl_socket_t fd) {
    auto *self = static_cast<Impl *>(user);
    if (self->stream.abort)
      self->stream.abort->detach(fd);
    return ::close(fd);
  }

  // libcurl calls this while it waits, too (about once a second), so an abort that
  // came before the socket could be shut still ends the transfer.
  static int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *self = static_cast<Impl *>(user);
    return self->stream.abort && self->stream.abort->aborted() ? 1 : 0;
  }

  std::expected<Response, Failure> perform(const Request &request, std::chrono::milliseconds remaining) {
    CURL *h = easy.get();
    loaded_curl().easy_reset(h); // keeps the connection cache
    error_text[0] = '\0';
    refusal.clear();
    body.clear();
    body_too_large = false;
    sink_refused = false;

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    // On a failed append, libcurl returns null and leaves the list as it was, so that one header
    // is dropped and the list is still freed once.
    auto add_header = [&](const std::string &line) {
      curl_slist *next = loaded_curl().slist_append(header_list.get(), line.c_str());
      if (next) {
        (void)header_list.release();
        header_list.reset(next);
      }
    };
    for (const auto &header : request.headers)
      add_header(fmt::format("{}: {}", header.name, header.value));
    add_header("Expect:"); // no 100-continue round trip for larger bodies

    loaded_curl().easy_setopt(h, CURLOPT_URL, request.url.c_str());
    loaded_curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    loaded_curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L); // redirects are ours (send below)
    loaded_curl().easy_setopt(h, CURLOPT_PROXY, "");          // never a proxy from the environment
    loaded_curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The value is at least 1 ms, because 0 would tell libcurl never to time out.
    loaded_curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, remaining.count())));
    loaded_curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    loaded_curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_data);
    loaded_curl().easy_setopt(h, CURLOPT_WRITEDATA, this);
    loaded_curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    loaded_curl().easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    loaded_curl().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    if (stream.abort) {
      // A socket of its own that ends with the transfer, so abort() shuts only this
      // request's connection and no cached one outlives the Abort.
      loaded_curl().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      loaded_curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      loaded_curl().easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
      loaded_curl().easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
      loaded_curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      loaded_curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
      loaded_curl().easy_setopt(h, CURLOPT_XFERINFODATA, this);
    }
    if (request.method == Method::Post) {
      loaded_curl().easy_setopt(h, CURLOPT_POST, 1L);
      // libcurl reads the body from request.body without copying it, so that string must stay
      // unchanged until easy_perform returns.
      loaded_curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      loaded_curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      loaded_curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = loaded_curl().easy_perform(h);
    // A shut socket can also read as a reply that simply ended: the abort decides.
    if (stream.abort && stream.abort->aborted())
      return std::unexpected(Failure{Failure::Kind::Aborted, hop, "Aborted"});
    if (sink_refused)
      return std::unexpected(Failure{Failure::Kind::Aborted, hop, "The reader of the reply stopped it"});
    if (rc != CURLE_OK) {
      // A stored guard refusal is answered only when the transfer failed to connect; with any
      // other error it is not reported.
      if (!refusal.empty() && rc == CURLE_COULDNT_CONNECT)
        return std::unexpected(Failure{Failure::Kind::Refused, hop, refusal});
      // An exceeded cap is reported ahead of libcurl's own text, which would only say that the
      // write failed.
      if (body_too_large)
        return std::unexpected(Failure{Failure::Kind::Unreachable, hop,
                                       fmt::format("Reply larger than {} bytes", options.max_body_bytes)});
      std::string text = error_text[0] != '\0' ? error_text : loaded_curl().easy_strerror(rc);
      return std::unexpected(Failure{Failure::Kind::Unreachable, hop, std::move(text)});
    }

    Response response;
    loaded_curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.url = request.url;
    response.body = std::move(body);
    // Request index -1 asks for the last request of the transfer; with redirects off, that is this
    // reply's headers.
    for (curl_header *prev = nullptr; (prev = loaded_curl().easy_nextheader(h, CURLH_HEADER, -1, prev)) != nullptr;)
      response.headers.push_back(Header{prev->name, prev->value});
    return response;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client &&) noexcept = default;
Client &Client::operator=(Client &&) noexcept = default;
Client::~Client() = default;

// Fails when libcurl cannot be loaded or will not start a session; the options are kept for every
// later send.
Expected<Client> Client::create(Options options) {
  auto api = curl_api();
  if (!api)
    return fail(fmt::format("Could not build the HTTP client: {}", api.error()));
  auto impl = std::make_unique<Impl>();
  impl->easy.reset((*api)->easy_init());
  if (!impl->easy)
    return fail("Could not build the HTTP client: libcurl could not start a session");
  impl->options = std::move(options);
  return Client(std::move(impl));
}

// With no sink and no abort, the body is buffered under max_body_bytes.
std::expected<Response, Failure> Client::send(Request request) { return send(std::move(request), StreamOptions{}); }

std::expected<Response, Failure> Client::send(Request request, StreamOptions stream) {
  impl_->stream = std::move(stream);
  // The sink and the abort belong to this request only.
  struct Forget {
    Impl &impl;
    ~Forget() { impl.stream = StreamOptions{}; }
  } forget{*impl_};
  const Options &options = impl_->options;
  // One deadline covers all hops: with a 120000 ms limit and a first hop that took 119500 ms, the
  // second hop gets 500 ms.
  const auto deadline = Clock::now() + options.time_limit;
  const std::string first_origin = origin_of(request.url);
  bool left_first_origin = false;

  for (int followed = 0;; ++followed) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return std::unexpected(
          Failure{Failure::Kind::Unreachable, followed,
                  fmt::format("Operation timed out after {} milliseconds", options.time_limit.count())});
    impl_->hop = followed;
    // An abort between hops ends the loop before another connection is opened.
    if (impl_->stream.abort && impl_->stream.abort->aborted())
      return std::unexpected(Failure{Failure::Kind::Aborted, followed, "Aborted"});
    auto response = impl_->perform(request, remaining);
    if (!response)
      return response;

    const Header *location = find_header(response->headers, "Location");
    // followed counts the redirects already followed, so with max_redirects of 5 a sixth redirect
    // reply is returned as it is.
    if (!is_followed_status(response->status) || location == nullptr || followed >= options.max_redirects)
      return response;

    // A relative Location is resolved against the current URL; a failure here is charged to the
    // hop it would have started.
    auto target = resolve_url(request.url, trim(location->value));
    if (!target)
      return std::unexpected(
          Failure{Failure::Kind::Unreachable, followed + 1,
                  fmt::format("Redirect to an unparseable location '{}': {}", location->value, target.error())});

    Redirect redirect{followed, response->status, request.url, *target, request.method, request.headers};
    // A 303 always becomes a GET, as do a 301 or 302 after a POST; a 307 or 308 keeps the method
    // and the body.
    const bool to_get = response->status == 303 || (request.method == Method::Post && response->status <= 302);
    if (to_get) {
      redirect.method = Method::Get;
      std::erase_if(redirect.headers, [](const Header &h) { return is_body_header(h.name); });
    }
    // The flag stays set once any hop leaves the first origin, so credentials stay off for every
    // later hop.
    if (!left_first_origin && origin_of(redirect.to) != first_origin)
      left_first_origin = true;
    if (left_first_origin)
      std::erase_if(redirect.headers, [](const Header &h) { return is_credential_header(h.name); });

    // The hook sees the method and headers already rewritten. A refusal is charged to the next
    // hop, and Stop returns the redirect reply itself as the final response.
    if (options.on_redirect) {
      auto action = options.on_redirect(redirect);
      if (!action)
        return std::unexpected(Failure{Failure::Kind::Refused, followed + 1, std::move(action.error())});
      if (*action == RedirectAction::Stop)
        return response;
    }
    request.url = std::move(redirect.to);
    request.headers = std::move(redirect.headers);
    request.method = redirect.method;
    // A GET carries no body, so the old POST body is dropped for the next hop.
    if (request.method == Method::Get)
      request.body.clear();
  }
}

} // namespace anvil::http
