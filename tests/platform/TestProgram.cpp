// A program of the tests' own that plays the test sine into PipeWire, or
// records from it, as an application's audio does: its stream is processed
// on PipeWire's data thread (at real-time priority where the machine allows
// it), so a busy machine breaks its sound no more than the graph's own. The
// tests copy it under a name of their own: PipeWire names the client after
// the binary, so the program's name and bundle id are unique to the test.
//
//   tandrel_test_program --playback|--record NODE_NAME
//
// Without a session manager nobody splits the stream into ports or links
// it: it asks its adapter for one port per channel and waits to be linked.
// SIGTERM or SIGINT ends it.
#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "PwAudioFormat.h"
#include "TestSine.h"

namespace {

using pwtest::kRate;
constexpr uint32_t kChannels = 2;

struct Program {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  bool playback = true;
  uint64_t played = 0;  // frames, for the sine's phase
  std::atomic<spa_io_position*> position{nullptr};  // the graph's cycle
};

void onProcess(void* data) {
  auto* p = static_cast<Program*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  if (p->playback && d.data) {
    constexpr uint32_t stride = kChannels * sizeof(float);
    // What the cycle asks for; a buffer that asks for nothing gets the
    // graph's quantum (more would be cut off and break the sine).
    uint32_t frames = uint32_t(b->requested);
    const spa_io_position* position = p->position.load(std::memory_order_acquire);
    if (frames == 0 && position) frames = uint32_t(position->clock.duration);
    if (frames == 0) frames = 1024;
    frames = std::min(frames, d.maxsize / stride);
    auto* out = static_cast<float*>(d.data);
    for (uint32_t i = 0; i < frames; ++i, ++p->played) {
      const float v = pwtest::sineAt(p->played);
      for (uint32_t c = 0; c < kChannels; ++c) out[kChannels * i + c] = v;
    }
    d.chunk->offset = 0;
    d.chunk->stride = stride;
    d.chunk->size = frames * stride;
  }
  pw_stream_queue_buffer(p->stream, b);
}

void quit(void* data, int) { pw_main_loop_quit(static_cast<Program*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "--playback") != 0 && std::strcmp(argv[1], "--record") != 0)) {
    std::fprintf(stderr, "usage: %s --playback|--record NODE_NAME\n", argv[0]);
    return 2;
  }
  pw_init(&argc, &argv);
  Program p;
  p.playback = std::strcmp(argv[1], "--playback") == 0;
  p.loop = pw_main_loop_new(nullptr);
  pw_loop_add_signal(pw_main_loop_get_loop(p.loop), SIGTERM, quit, &p);
  pw_loop_add_signal(pw_main_loop_get_loop(p.loop), SIGINT, quit, &p);
  pw_properties* props = pw_properties_new(
      PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
      p.playback ? "Playback" : "Capture", PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME, argv[2],
      PW_KEY_NODE_AUTOCONNECT, "false", "adapter.auto-port-config", "{ mode = dsp position = preserve }", nullptr);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = &onProcess;
    e.io_changed = [](void* data, uint32_t id, void* area, uint32_t size) {
      if (id == SPA_IO_Position)
        static_cast<Program*>(data)->position.store(
            size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr,
            std::memory_order_release);
    };
    return e;
  }();
  p.stream = pw_stream_new_simple(pw_main_loop_get_loop(p.loop), argv[2], props, &events, &p);
  int result = p.stream ? hal::pw::connectAudioStream(p.stream, p.playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                                        hal::pw::audioInfo(SPA_AUDIO_FORMAT_F32, kRate, kChannels))
                        : -1;
  if (result < 0) {
    std::fprintf(stderr, "%s: cannot connect a stream: %s\n", argv[0], std::strerror(result == -1 ? errno : -result));
  } else {
    pw_main_loop_run(p.loop);
  }
  if (p.stream) pw_stream_destroy(p.stream);
  pw_main_loop_destroy(p.loop);
  pw_deinit();
  return result < 0 ? 1 : 0;
}
