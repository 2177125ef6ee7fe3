#include "support/llama_server.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http/client.h"
#include "lib/syscall.h"

#ifndef ANVIL_LLAMA_SERVER_CONFIGURED
// Empty when CMake configured no path, so path_from reports not set unless the environment names
// one.
#define ANVIL_LLAMA_SERVER_CONFIGURED ""
#endif
#ifndef ANVIL_TINY_GGUF_CONFIGURED
#define ANVIL_TINY_GGUF_CONFIGURED ""
#endif

namespace anvil::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loading the tiny model takes well under a second; a busy machine may take longer.
constexpr auto ready_time_limit = 60s;
constexpr auto stop_grace = 5s;

std::string tail_lines(const std::string &text, size_t lines) {
  size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    const size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos)
      return text;
    at = nl;
  }
  return text.substr(at);
}

// True once the child has ended (and is reaped).
bool reap(pid_t pid, int options) {
  int status = 0;
  // With WNOHANG a running child gives 0 and so false; ECHILD means no such child is left to wait
  // for, which also counts as ended.
  const pid_t got = retry_on_eintr([&] { return ::waitpid(pid, &status, options); });
  return got == pid || (got < 0 && errno == ECHILD);
}

// The environment's path, else the one CMake found when the tests were configured.
std::expected<fs::path, std::string> path_from(const char *variable, const char *configured, std::string_view what) {
  const char *value = std::getenv(variable);
  if (!value || !*value)
    value = configured;
  if (!*value)
    return std::unexpected(fmt::format("{} not set: no {} to test against", variable, what));
  fs::path path(value);
  std::error_code ec;
  // The error_code overload gives false for a missing path or a failed check instead of throwing.
  if (!fs::is_regular_file(path, ec))
    return std::unexpected(fmt::format("{} not found at {}; scripts/setup-llama.sh builds it", what, path.string()));
  return path;
}

} // namespace

std::expected<LlamaServerPaths, std::string> find_llama_server() {
  auto server = path_from("ANVIL_LLAMA_SERVER", ANVIL_LLAMA_SERVER_CONFIGURED, "llama-server");
  if (!server)
    return std::unexpected(server.error());
  auto model = path_from("ANVIL_TINY_GGUF", ANVIL_TINY_GGUF_CONFIGURED, "tiny chat model");
  if (!model)
    return std::unexpected(model.error());
  return LlamaServerPaths{*server, *model};
}

std::unique_ptr<LlamaServer> LlamaServer::start(const LlamaServerPaths &paths, LlamaServerOptions options) {
  // mkdtemp replaces the XXXXXX in place in pattern's buffer, so pattern then names the created
  // folder.
  std::string pattern = (fs::temp_directory_path() / "anvil-llama-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
  const fs::path dir = pattern;
  const std::string log_path = (dir / "server.log").string();

  // One thread per server (-t 1): more stalls requests on a busy two-core machine. Two
  // slots, so a second request is served while one streams.
  std::vector<std::string> args{paths.server.string(),
                                "-m",
                                paths.model.string(),
                                "-a",
                                options.alias,
                                "--host",
                                "127.0.0.1",
                                "--port",
                                std::to_string(options.port),
                                "-c",
                                "4096",
                                "-np",
                                "2",
                                "-n",
                                "256",
                                "-t",
                                "1",
                                "--no-webui"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // argv points into the strings of args, which must stay alive until execv; it is built before
  // fork so the child allocates nothing.
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  // The copies dup2 makes in the child do not keep close-on-exec, so stdout and stderr survive
  // exec while this descriptor closes.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0)
    throw std::runtime_error(fmt::format("open {}: {}", log_path, std::strerror(errno)));
  // Taken before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG was
  // set.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the test process may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A different parent means the death signal was set too late to fire, so the child exits
    // instead of running orphaned.
    if (::getppid() != parent)
      ::_exit(127);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
      ::dup2(null_fd, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  std::unique_ptr<LlamaServer> server(new LlamaServer(pid, dir, options.alias));

  // Reads the log before stop() and the throw, since unwinding destroys server, whose destructor
  // removes the folder holding the log.
  auto fail = [&](std::string_view why) {
    const std::string log = server->log();
    server->stop();
    throw std::runtime_error(fmt::format("llama-server {}; its log ends:\n{}", why, tail_lines(log, 15)));
  };

  // With --port 0 the server binds a port of the system's choosing and names it.
  static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
  // One deadline covers both the log scan and the health polling, so the 60 s limit is for the
  // whole start.
  const auto deadline = std::chrono::steady_clock::now() + ready_time_limit;
  while (server->port_ == 0) {
    std::smatch m;
    const std::string log = server->log();
    if (std::regex_search(log, m, listening))
      server->port_ = static_cast<uint16_t>(std::stoul(m[1].str()));
    else if (reap(pid, WNOHANG)) {
      server->pid_ = -1; // reaped: never signal that PID again
      fail("exited before listening");
    } else if (std::chrono::steady_clock::now() > deadline)
      fail("did not start listening within 60 s");
    else
      std::this_thread::sleep_for(20ms);
  }

  // /health answers 503 while the model loads, 200 once requests are served.
  auto client = http::Client::create({.time_limit = 2s});
  if (!client)
    fail(client.error());
  // Any transport error or status other than 200, such as 503 while loading, is retried every 20
  // ms.
  for (;;) {
    auto reply = client->send({.method = http::Method::Get, .url = server->url("/health")});
    if (reply && reply->status == 200)
      break;
    if (reap(pid, WNOHANG)) {
      server->pid_ = -1;
      fail("exited while loading the model");
    }
    if (std::chrono::steady_clock::now() > deadline)
      fail("was not healthy within 60 s");
    std::this_thread::sleep_for(20ms);
  }
  return server;
}

// Polls every 10 ms for up to stop_grace after SIGTERM, then sends SIGKILL and waits without
// WNOHANG; pid_ <= 0 makes repeated calls do nothing.
void LlamaServer::stop() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + stop_grace;
  while (!reap(pid_, WNOHANG)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      reap(pid_, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

LlamaServer::~LlamaServer() {
  stop();
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string LlamaServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// Rereads the whole file from the start on each call; start() and wait_for_log() poll it this way.
std::string LlamaServer::log() const {
  std::ifstream in(dir_ / "server.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The log is checked before the deadline, so a zero time_limit still checks once.
bool LlamaServer::wait_for_log(std::string_view text, std::chrono::milliseconds time_limit) const {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    if (log().find(text) != std::string::npos)
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
}

} // namespace anvil::test
