// A minimal HTTP/1.1 receiver on a loopback address, for tests of outbound requests. It records
// each request (method, target, headers, body bytes) and answers the n-th request with
// the n-th answer of its script (the last one repeats): a status with optional extra
// headers, or never (the connection is held open until the receiver is destroyed).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace anvil::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-insensitive; nullptr when absent.
  const std::string *header(std::string_view name) const;
};

struct Answer {
  int status = 204;                 // 0: never answer
  std::vector<std::string> headers; // extra lines, e.g. "Location: http://..."
};

class Receiver {
public:
  // Listens on host (a loopback literal) at an ephemeral port, or at `port` when given.
  explicit Receiver(std::vector<Answer> script, std::string host = "127.0.0.1", uint16_t port = 0);
  explicit Receiver(Answer answer, std::string host = "127.0.0.1", uint16_t port = 0)
      : Receiver(std::vector<Answer>{std::move(answer)}, std::move(host), port) {}
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;
  ~Receiver();

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/hook") const;
  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_; }

private:
  void serve();
  bool read_request(int fd, RecordedRequest &out);

  std::vector<Answer> script_;
  std::string host_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<int> connections_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

} // namespace anvil::test
