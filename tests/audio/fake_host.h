// An audio host made of plain data, for tests that drive the capture and monitor logic
// without a sound server. Streams built from it keep their callbacks so a test can feed
// or pull samples by hand.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "audio/device.h"

namespace anvil::audio::testing {

struct FakeStream final : Stream {
  std::shared_ptr<std::atomic<int>> closed;
  ~FakeStream() override {
    if (closed)
      ++*closed;
  }
  CaptureCallback capture;
  RenderCallback render;
  std::string start_error;
  bool started = false;
  Status start() override {
    if (!start_error.empty())
      return fail(start_error);
    started = true;
    return {};
  }
};

class FakeHost final : public AudioHost {
public:
  std::vector<Device> devices;
  std::string enumerate_error;
  std::optional<Device> default_in;
  std::optional<Device> default_out;
  std::map<std::string, Expected<StreamConfig>> configs; // by device id
  std::string build_error;
  std::string start_error;
  FakeStream *last = nullptr; // the stream built last (owned by whoever holds it)
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0); // streams destroyed
  std::vector<std::string> built;                                                   // device ids, in order
  std::optional<StreamConfig> requested; // the configuration the last stream was built with

  Expected<std::vector<Device>> capture_devices() override {
    if (!enumerate_error.empty())
      return fail(enumerate_error);
    return devices;
  }
  Expected<std::optional<Device>> default_input() override { return default_in; }
  Expected<StreamConfig> default_input_config(const Device &d) override { return config(d); }
  Expected<std::unique_ptr<Stream>> build_input_stream(const Device &d, const StreamConfig &config,
                                                       CaptureCallback callback) override {
    requested = config;
    if (!build_error.empty())
      return fail(build_error);
    auto s = std::make_unique<FakeStream>();
    s->capture = std::move(callback);
    return keep(d, std::move(s));
  }
  Expected<std::optional<Device>> default_output() override { return default_out; }
  Expected<StreamConfig> default_output_config(const Device &d) override { return config(d); }
  Expected<std::unique_ptr<Stream>> build_output_stream(const Device &d, const StreamConfig &config,
                                                        RenderCallback callback) override {
    requested = config;
    if (!build_error.empty())
      return fail(build_error);
    auto s = std::make_unique<FakeStream>();
    s->render = std::move(callback);
    return keep(d, std::move(s));
  }

private:
  Expected<StreamConfig> config(const Device &d) {
    auto it = configs.find(d.id);
    if (it == configs.end())
      return fail("no such device");
    return it->second;
  }
  Expected<std::unique_ptr<Stream>> keep(const Device &d, std::unique_ptr<FakeStream> s) {
    s->start_error = start_error;
    s->closed = closed;
    last = s.get();
    built.push_back(d.id);
    return std::unique_ptr<Stream>(std::move(s));
  }
};

} // namespace anvil::audio::testing
