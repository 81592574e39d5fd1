// kelvora_jack_record CLIENT PORTS FILE: a JACK client named CLIENT with
// MIDI inputs in0 .. in<PORTS-1> that records every event it receives until
// SIGINT or SIGTERM, then writes FILE, one event a line:
//   PORT USEC HEX-BYTES
// USEC is the time of the event's frame on CLOCK_MONOTONIC (JACK's clock),
// in microseconds, as JACK maps frames to time: not when this client ran,
// which a busy machine can delay.
// "ready" on standard output says that the ports exist and the client runs.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t maxBytes = 256;  // longer events are cut: the tests send none

struct Record {
  uint32_t port;
  uint32_t size;
  uint64_t usec;
  uint8_t bytes[maxBytes];
};

jack_client_t *client = nullptr;
std::vector<jack_port_t *> ports;
jack_ringbuffer_t *ring = nullptr;
std::atomic<uint64_t> lost{0};
volatile std::sig_atomic_t stop = 0;

void onSignal(int) { stop = 1; }

int process(jack_nframes_t frames, void *) {
  const jack_nframes_t cycle = jack_last_frame_time(client);
  for (size_t p = 0; p < ports.size(); ++p) {
    void *buffer = jack_port_get_buffer(ports[p], frames);
    uint32_t n = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < n; ++i) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, buffer, i) != 0) continue;
      Record r;
      r.port = static_cast<uint32_t>(p);
      r.size = static_cast<uint32_t>(e.size < maxBytes ? e.size : maxBytes);
      r.usec = jack_frames_to_time(client, cycle + e.time);
      std::memcpy(r.bytes, e.buffer, r.size);
      if (jack_ringbuffer_write_space(ring) < sizeof r)
        ++lost;
      else
        jack_ringbuffer_write(ring, reinterpret_cast<const char *>(&r), sizeof r);
    }
  }
  return 0;
}

void drain(std::vector<Record> &into) {
  Record r;
  while (jack_ringbuffer_read_space(ring) >= sizeof r) {
    jack_ringbuffer_read(ring, reinterpret_cast<char *>(&r), sizeof r);
    into.push_back(r);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kelvora_jack_record CLIENT PORTS FILE\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  jack_status_t status;
  client = jack_client_open(
      argv[1], static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (client == nullptr) {
    std::fprintf(stderr, "kelvora_jack_record: no JACK server (status 0x%x)\n", status);
    return 1;
  }
  ring = jack_ringbuffer_create(sizeof(Record) * 8192);
  for (int i = 0; i < count; ++i) {
    std::string name = "in" + std::to_string(i);
    ports.push_back(
        jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
    if (ports.back() == nullptr) {
      std::fprintf(stderr, "kelvora_jack_record: cannot register %s\n", name.c_str());
      return 1;
    }
  }
  jack_set_process_callback(client, process, nullptr);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (jack_activate(client) != 0) {
    std::fprintf(stderr, "kelvora_jack_record: cannot activate\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<Record> records;
  while (!stop) {
    usleep(10000);
    drain(records);
  }
  jack_deactivate(client);
  drain(records);
  jack_client_close(client);
  FILE *out = std::fopen(argv[3], "w");
  if (out == nullptr) return 1;
  for (const Record &r : records) {
    std::fprintf(out, "%u %llu", r.port, static_cast<unsigned long long>(r.usec));
    for (uint32_t i = 0; i < r.size; ++i) std::fprintf(out, " %02x", r.bytes[i]);
    std::fprintf(out, "\n");
  }
  std::fclose(out);
  if (lost != 0) {
    std::fprintf(stderr, "kelvora_jack_record: %llu events lost\n",
                 static_cast<unsigned long long>(lost.load()));
    return 1;
  }
  return 0;
}
