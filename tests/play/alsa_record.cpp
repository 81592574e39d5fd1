// kelvora_alsa_record PORTS FILE: an ALSA sequencer client with ports in0 ..
// in<PORTS-1> that take MIDI in, recording every event until SIGINT or
// SIGTERM, then writing FILE, one event a line:
//   PORT USEC HEX-BYTES
// USEC is the time the event arrived, on CLOCK_MONOTONIC, in microseconds
// (events reach a client at once: kelvora sends them direct, unqueued).
// "ready CLIENT" on standard output gives the client's number once its ports
// exist, so the ports are CLIENT:0 ...
#include <alsa/asoundlib.h>
#include <poll.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

void onSignal(int) { stop = 1; }

uint64_t nowUsec() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

struct Record {
  int port;
  uint64_t usec;
  std::vector<unsigned char> bytes;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvora_alsa_record PORTS FILE\n");
    return 2;
  }
  snd_seq_t *seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0) {
    std::fprintf(stderr, "kelvora_alsa_record: no ALSA sequencer\n");
    return 1;
  }
  snd_seq_set_client_name(seq, "kelvora-rec");
  const int count = std::atoi(argv[1]);
  for (int i = 0; i < count; ++i) {
    std::string name = "in" + std::to_string(i);
    if (snd_seq_create_simple_port(
            seq, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION) < 0) {
      std::fprintf(stderr, "kelvora_alsa_record: cannot create %s\n", name.c_str());
      return 1;
    }
  }
  snd_midi_event_t *decoder = nullptr;
  snd_midi_event_new(1024, &decoder);
  snd_midi_event_no_status(decoder, 1);  // every message with its own status byte
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("ready %d\n", snd_seq_client_id(seq));
  std::fflush(stdout);

  std::vector<Record> records;
  std::vector<pollfd> fds(static_cast<size_t>(snd_seq_poll_descriptors_count(seq, POLLIN)));
  snd_seq_poll_descriptors(seq, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
  while (!stop) {
    if (poll(fds.data(), fds.size(), 10) <= 0) continue;
    snd_seq_event_t *ev = nullptr;
    while (snd_seq_event_input(seq, &ev) >= 0 && ev != nullptr) {
      const uint64_t at = nowUsec();
      unsigned char bytes[1024];
      snd_midi_event_reset_decode(decoder);
      long n = snd_midi_event_decode(decoder, bytes, sizeof bytes, ev);
      if (n > 0) records.push_back({ev->dest.port, at, {bytes, bytes + n}});
      if (snd_seq_event_input_pending(seq, 0) == 0) break;
    }
  }
  snd_midi_event_free(decoder);
  snd_seq_close(seq);
  FILE *out = std::fopen(argv[2], "w");
  if (out == nullptr) return 1;
  for (const Record &r : records) {
    std::fprintf(out, "%d %llu", r.port, static_cast<unsigned long long>(r.usec));
    for (unsigned char b : r.bytes) std::fprintf(out, " %02x", b);
    std::fprintf(out, "\n");
  }
  std::fclose(out);
  return 0;
}
