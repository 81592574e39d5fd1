// MIDI out to ALSA's sequencer and to JACK, each through a client of our
// own: the module's half of host/outputs/midi_port.h.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "host/outputs/module/alsa_event.h"
#include "host/outputs/module/module.h"

namespace kelvora::host {

namespace {

// ALSA prints a line of its own for every failed open, libjack several for a
// server that does not run; ours say it in one.
void quietAlsa(const char *, int, const char *, int, const char *, ...) {}
void quietJack(const char *) {}

void quiet() {
  snd_lib_error_set_handler(quietAlsa);
  jack_set_error_function(quietJack);
  jack_set_info_function(quietJack);
}

bool isThrough(const std::string &client, const std::string &port) {
  auto has = [](const std::string &s) { return s.find("Through") != std::string::npos; };
  return has(client) || has(port);
}

std::vector<MidiPortInfo> alsaPorts() {
  snd_seq_t *seq = nullptr;
  int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0);
  if (err < 0) throw std::runtime_error(std::string("no ALSA sequencer: ") + snd_strerror(err));
  std::vector<MidiPortInfo> out;
  snd_seq_client_info_t *cinfo;
  snd_seq_port_info_t *pinfo;
  snd_seq_client_info_alloca(&cinfo);
  snd_seq_port_info_alloca(&pinfo);
  const int self = snd_seq_client_id(seq);
  snd_seq_client_info_set_client(cinfo, -1);
  // As aplaymidi -l: every port that can be written to and subscribed to.
  while (snd_seq_query_next_client(seq, cinfo) >= 0) {
    int client = snd_seq_client_info_get_client(cinfo);
    if (client == self) continue;
    snd_seq_port_info_set_client(pinfo, client);
    snd_seq_port_info_set_port(pinfo, -1);
    while (snd_seq_query_next_port(seq, pinfo) >= 0) {
      unsigned caps = snd_seq_port_info_get_capability(pinfo);
      const unsigned want = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
      if ((caps & want) != want || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) continue;
      // The port types that take MIDI; a port of no MIDI type takes no notes.
      const unsigned types =
          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION;
      if ((snd_seq_port_info_get_type(pinfo) & types) == 0) continue;
      MidiPortInfo p;
      p.address = std::to_string(client) + ":" + std::to_string(snd_seq_port_info_get_port(pinfo));
      p.client = snd_seq_client_info_get_name(cinfo);
      p.port = snd_seq_port_info_get_name(pinfo);
      p.through = isThrough(p.client, p.port);
      out.push_back(p);
    }
  }
  snd_seq_close(seq);
  return out;
}

std::vector<MidiPortInfo> jackPorts() {
  jack_status_t status;
  jack_client_t *c = jack_client_open("kelvora-list", JackNoStartServer, &status);
  if (c == nullptr) throw std::runtime_error("no JACK server running");
  std::vector<MidiPortInfo> out;
  const char **names = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
  for (const char **n = names; n != nullptr && *n != nullptr; ++n) {
    MidiPortInfo p;
    p.address = *n;
    size_t colon = p.address.find(':');
    p.client = p.address.substr(0, colon);
    p.port = colon == std::string::npos ? "" : p.address.substr(colon + 1);
    p.through = isThrough(p.client, p.port);
    out.push_back(p);
  }
  jack_free(names);
  jack_client_close(c);
  return out;
}

// The address of an ALSA port named as aplaymidi -p takes it: "128:0",
// "128" (port 0), "FLUID Synth:0" or a client name.
std::string alsaAddress(const std::string &name, const std::vector<MidiPortInfo> &ports) {
  snd_seq_t *seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0)
    throw std::runtime_error("no ALSA sequencer");
  snd_seq_addr_t addr;
  int err = snd_seq_parse_address(seq, &addr, name.c_str());
  snd_seq_close(seq);
  if (err < 0) {
    // An exact port name, as --list-ports shows it, is taken as well.
    for (const auto &p : ports)
      if (p.port == name || p.client + ":" + p.port == name) return p.address;
    throw std::runtime_error("no ALSA MIDI port '" + name + "'; " + portSummary(ports));
  }
  std::string a = std::to_string(addr.client) + ":" + std::to_string(addr.port);
  for (const auto &p : ports)
    if (p.address == a) return a;
  throw std::runtime_error("ALSA port " + a + " ('" + name + "') takes no MIDI in; " +
                           portSummary(ports));
}

std::string jackAddress(const std::string &name, const std::vector<MidiPortInfo> &ports) {
  for (const auto &p : ports)
    if (p.address == name) return name;
  // A client with a single MIDI input is named by the client alone.
  const MidiPortInfo *only = nullptr;
  int count = 0;
  for (const auto &p : ports)
    if (p.client == name) {
      only = &p;
      ++count;
    }
  if (count == 1) return only->address;
  throw std::runtime_error("no JACK MIDI input port '" + name + "'; " + portSummary(ports));
}

// A sequencer client of our own with an output port per device port (or
// the one port of --virtual), and a queue that start() starts: each message
// goes in as an event scheduled at the lead plus its time on the queue's
// clock, so that the kernel delivers it on time however the player was
// scheduled. A message handed over after its due time is counted late (the
// queue delivers it at once); one the sequencer refuses is counted lost.
class AlsaSender final : public MidiSender {
 public:
  ~AlsaSender() override {
    if (seq_ != nullptr) {
      if (queue_ >= 0) {
        snd_seq_stop_queue(seq_, queue_, nullptr);
        snd_seq_drain_output(seq_);
        snd_seq_free_queue(seq_, queue_);
      }
      snd_seq_close(seq_);
    }
  }

  void open(const MidiRoute &route, MidiLayout &layout) {
    if (int err = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, 0); err < 0)
      throw std::runtime_error(std::string("no ALSA sequencer: ") + snd_strerror(err));
    snd_seq_set_client_name(seq_, "kelvora");
    // Room in the client's pool for seconds of music ahead of the queue.
    snd_seq_set_client_pool_output(seq_, 2000);
    queue_ = snd_seq_alloc_named_queue(seq_, "kelvora");
    if (queue_ < 0) throw std::runtime_error("cannot get an ALSA sequencer queue");
    encoder_ = std::make_unique<AlsaEncoder>();
    layout.deviceOfPort.assign(16, 0);
    const int self = snd_seq_client_id(seq_);
    if (!route.virtualName.empty()) {
      addPort(route.virtualName);
      layout.names.push_back("kelvora:" + route.virtualName + " (" + std::to_string(self) + ":" +
                             std::to_string(ports_[0]) + ")");
      virtual_ = true;
      return;
    }
    if (route.devices.empty()) throw std::logic_error("MidiOutputs: no device port");
    std::vector<MidiPortInfo> listed = alsaPorts();
    layout.named = std::min<size_t>(route.devices.size(), 16);
    for (size_t i = 0; i < layout.named; ++i) {
      std::string address = alsaAddress(route.devices[i], listed);
      // A device port named twice is one port, so its messages keep their order.
      auto same = std::find(layout.names.begin(), layout.names.end(), address);
      if (same != layout.names.end()) {
        layout.deviceOfPort[i] = static_cast<size_t>(same - layout.names.begin());
        continue;
      }
      layout.deviceOfPort[i] = layout.names.size();
      addPort("out " + std::to_string(layout.names.size()));
      snd_seq_addr_t to;
      if (snd_seq_parse_address(seq_, &to, address.c_str()) < 0 ||
          snd_seq_connect_to(seq_, ports_.back(), to.client, to.port) < 0)
        throw std::runtime_error("cannot connect to " + address);
      layout.names.push_back(address);
    }
  }

  bool waitForConnection(const volatile std::sig_atomic_t &stop) override {
    if (!virtual_) return true;
    snd_seq_query_subscribe_t *q;
    snd_seq_query_subscribe_alloca(&q);
    snd_seq_addr_t self{static_cast<unsigned char>(snd_seq_client_id(seq_)),
                        static_cast<unsigned char>(ports_[0])};
    while (!stop) {
      snd_seq_query_subscribe_set_root(q, &self);
      snd_seq_query_subscribe_set_type(q, SND_SEQ_QUERY_SUBS_READ);
      snd_seq_query_subscribe_set_index(q, 0);
      if (snd_seq_query_port_subscribers(seq_, q) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void start() override {
    // A queue started once runs on across files; each file's timeline
    // begins where the queue stands now.
    if (!started_) {
      snd_seq_start_queue(seq_, queue_, nullptr);
      snd_seq_drain_output(seq_);
      started_ = true;
    }
    clock_gettime(CLOCK_MONOTONIC, &wallStart_);
    base_ = queueNanoseconds() + uint64_t{leadUsec} * 1000;
  }

  void send(size_t device, const uint8_t *bytes, size_t size, uint64_t timeUsec) override {
    ++sent_;
    const uint64_t due = base_ + timeUsec * 1000;
    snd_seq_event_t ev;
    if (device >= ports_.size() ||
        !encoder_->encode(bytes, size, ports_[device], queue_, due, ev)) {
      ++lost_;
      return;
    }
    if (snd_seq_event_output(seq_, &ev) < 0 || snd_seq_drain_output(seq_) < 0) {
      ++lost_;
      return;
    }
    last_ = std::max(last_, due);
    // Handed over past its time on the player's clock: the queue plays it at once.
    if (elapsedUsec() > uint64_t{leadUsec} + timeUsec) ++late_;
  }

  void drain() override {
    snd_seq_drain_output(seq_);
    // Until the queue's clock has passed the last event, or that and two
    // seconds on the wall clock when the queue stalls.
    auto until =
        std::chrono::steady_clock::now() +
        std::chrono::nanoseconds(last_ > queueNanoseconds() ? last_ - queueNanoseconds() : 0) +
        std::chrono::seconds(2);
    while (queueNanoseconds() <= last_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  MidiDelivery delivery() const override { return {sent_, late_, lost_, leadUsec}; }

 private:
  // Time for the player's tick to reach the kernel's queue ahead of its due
  // time on a machine that keeps it waiting for some milliseconds.
  static constexpr uint32_t leadUsec = 10000;

  void addPort(const std::string &name) {
    int port = snd_seq_create_simple_port(
        seq_, name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) throw std::runtime_error("cannot open ALSA port '" + name + "'");
    ports_.push_back(port);
  }

  uint64_t queueNanoseconds() const {
    snd_seq_queue_status_t *status;
    snd_seq_queue_status_alloca(&status);
    if (snd_seq_get_queue_status(seq_, queue_, status) < 0) return UINT64_MAX;
    const snd_seq_real_time_t *t = snd_seq_queue_status_get_real_time(status);
    return uint64_t{t->tv_sec} * 1000000000u + t->tv_nsec;
  }

  uint64_t elapsedUsec() const {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>((now.tv_sec - wallStart_.tv_sec) * 1000000 +
                                 (now.tv_nsec - wallStart_.tv_nsec) / 1000);
  }

  snd_seq_t *seq_ = nullptr;
  int queue_ = -1;
  std::unique_ptr<AlsaEncoder> encoder_;
  std::vector<int> ports_;
  bool virtual_ = false, started_ = false;
  timespec wallStart_{};
  uint64_t base_ = 0,
           last_ = 0;  // queue time of the timeline's 0 (with the lead), of the last event
  uint64_t sent_ = 0, late_ = 0, lost_ = 0;
};

// A JACK client of our own with an output port per device port (or the one
// port of --virtual). Messages go from the player through a lock-free ring
// to the process callback, each with the frame it is due at: the timeline's
// start, a lead and its time, converted by JACK's own clock. The callback
// writes every message due in its period at its offset; one due before the
// period is written at offset 0 and counted late; one that finds the port's
// buffer full is counted lost.
class JackSender final : public MidiSender {
 public:
  ~JackSender() override {
    if (client_ != nullptr) {
      jack_deactivate(client_);
      jack_client_close(client_);
    }
    if (ring_ != nullptr) jack_ringbuffer_free(ring_);
  }

  void open(const MidiRoute &route, MidiLayout &layout) {
    jack_status_t status;
    client_ = jack_client_open("kelvora", JackNoStartServer, &status);
    if (client_ == nullptr) throw std::runtime_error("cannot open a JACK client: no JACK server");
    // Room for seconds of music at the rate a player sends.
    ring_ = jack_ringbuffer_create(4u << 20);
    if (ring_ == nullptr) throw std::runtime_error("cannot open a JACK client: out of memory");
    rate_ = jack_get_sample_rate(client_);
    period_ = jack_get_buffer_size(client_);
    jack_set_process_callback(client_, &JackSender::processCallback, this);
    jack_on_shutdown(
        client_, [](void *self) { static_cast<JackSender *>(self)->gone_ = true; }, this);
    layout.deviceOfPort.assign(16, 0);
    std::vector<std::string> addresses;
    if (!route.virtualName.empty()) {
      addPort(route.virtualName);
      layout.names.push_back(jack_port_name(ports_[0]));
      virtual_ = true;
    } else {
      if (route.devices.empty()) throw std::logic_error("MidiOutputs: no device port");
      std::vector<MidiPortInfo> listed = jackPorts();
      layout.named = std::min<size_t>(route.devices.size(), 16);
      for (size_t i = 0; i < layout.named; ++i) {
        std::string address = jackAddress(route.devices[i], listed);
        // A device port named twice is one port, so its messages keep their order.
        auto same = std::find(addresses.begin(), addresses.end(), address);
        if (same != addresses.end()) {
          layout.deviceOfPort[i] = static_cast<size_t>(same - addresses.begin());
          continue;
        }
        layout.deviceOfPort[i] = addresses.size();
        addPort("out " + std::to_string(addresses.size()));
        addresses.push_back(address);
      }
      layout.names = addresses;
    }
    if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate the JACK client");
    for (size_t d = 0; d < addresses.size(); ++d)
      if (int err = jack_connect(client_, jack_port_name(ports_[d]), addresses[d].c_str());
          err != 0 && err != EEXIST)
        throw std::runtime_error("cannot connect to " + addresses[d]);
  }

  bool waitForConnection(const volatile std::sig_atomic_t &stop) override {
    if (!virtual_) return true;
    while (!stop && !gone_) {
      if (jack_port_connected(ports_[0]) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void start() override { startUsec_ = jack_get_time() + leadUsec(); }

  void send(size_t device, const uint8_t *bytes, size_t size, uint64_t timeUsec) override {
    Head h;
    h.device = static_cast<uint32_t>(device);
    h.size = static_cast<uint32_t>(size);
    // JACK's estimate of the frame clock can step back a little between
    // periods (compared as a signed difference: frames wrap at 2^32); the
    // frames stay in order as the messages are.
    h.frame = jack_time_to_frames(client_, static_cast<jack_time_t>(startUsec_ + timeUsec));
    if (anySent_ && static_cast<int32_t>(h.frame - lastFrame_) < 0) h.frame = lastFrame_;
    ++sent_;
    if (gone_ || jack_ringbuffer_write_space(ring_) < sizeof h + size) return;  // lost
    lastFrame_ = h.frame;
    anySent_ = true;
    jack_ringbuffer_write(ring_, reinterpret_cast<const char *>(&h), sizeof h);
    jack_ringbuffer_write(ring_, reinterpret_cast<const char *>(bytes), size);
  }

  void drain() override {
    // Until the ring is empty and the period of the last message has begun
    // its successor, or the lead and two seconds have passed on a server that
    // stopped cycling.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(leadUsec()) +
                 std::chrono::seconds(2);
    while (!gone_ && std::chrono::steady_clock::now() < until) {
      bool empty = jack_ringbuffer_read_space(ring_) == 0;
      if (empty && (!anySent_ || static_cast<int32_t>(jack_frame_time(client_) - lastFrame_) >
                                     static_cast<int32_t>(2 * period_)))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  MidiDelivery delivery() const override {
    MidiDelivery d;
    d.sent = sent_;
    d.late = late_.load();
    // Whatever was not written into a period: no room in the ring or in the
    // period's buffer, or still waiting when the server went away.
    d.lost = sent_ - placed_.load();
    d.leadUsec = leadUsec();
    return d;
  }

 private:
  struct Head {
    jack_nframes_t frame;
    uint32_t device;
    uint32_t size;
  };

  // Two periods and 5 ms: a message the player sends at its time is in the
  // ring before the period it is due in is processed, on any period JACK is
  // run with, unless the player itself is late by more than 5 ms.
  uint32_t leadUsec() const {
    return static_cast<uint32_t>(2ull * period_ * 1000000u / std::max<jack_nframes_t>(rate_, 1)) +
           5000u;
  }

  void addPort(const std::string &name) {
    jack_port_t *p =
        jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (p == nullptr) throw std::runtime_error("cannot open JACK port '" + name + "'");
    ports_.push_back(p);
  }

  static int processCallback(jack_nframes_t frames, void *self) {
    static_cast<JackSender *>(self)->process(frames);
    return 0;
  }

  // In JACK's real-time thread: no allocation, no lock.
  void process(jack_nframes_t frames) {
    void *buffers[16];
    const size_t n = std::min<size_t>(ports_.size(), 16);
    for (size_t d = 0; d < n; ++d) {
      buffers[d] = jack_port_get_buffer(ports_[d], frames);
      jack_midi_clear_buffer(buffers[d]);
    }
    const jack_nframes_t begin = jack_last_frame_time(client_);
    Head h;
    while (jack_ringbuffer_read_space(ring_) >= sizeof h) {
      jack_ringbuffer_peek(ring_, reinterpret_cast<char *>(&h), sizeof h);
      // The player writes a message's head and bytes in two steps: one
      // whose bytes are not all there yet waits for the next period.
      if (jack_ringbuffer_read_space(ring_) < sizeof h + h.size) break;
      // Frames wrap at 2^32: compared as a signed difference.
      int32_t offset = static_cast<int32_t>(h.frame - begin);
      if (offset >= static_cast<int32_t>(frames)) break;  // due in a later period
      jack_ringbuffer_read_advance(ring_, sizeof h);
      jack_midi_data_t *at = nullptr;
      if (h.device < n)
        at = jack_midi_event_reserve(buffers[h.device],
                                     offset < 0 ? 0 : static_cast<jack_nframes_t>(offset), h.size);
      if (at == nullptr) {  // the period's buffer is full: lost
        jack_ringbuffer_read_advance(ring_, h.size);
        continue;
      }
      jack_ringbuffer_read(ring_, reinterpret_cast<char *>(at), h.size);
      placed_.fetch_add(1, std::memory_order_relaxed);
      if (offset < 0) late_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  jack_client_t *client_ = nullptr;
  jack_ringbuffer_t *ring_ = nullptr;
  std::vector<jack_port_t *> ports_;
  jack_nframes_t rate_ = 48000, period_ = 1024;
  bool virtual_ = false;
  std::atomic<bool> gone_{false};
  jack_time_t startUsec_ = 0;
  jack_nframes_t lastFrame_ = 0;
  bool anySent_ = false;
  uint64_t sent_ = 0;
  std::atomic<uint64_t> placed_{0}, late_{0};
};

}  // namespace

bool moduleMidiApiAvailable(MidiApi api, std::string *why) {
  quiet();
  if (api == MidiApi::Alsa) {
    snd_seq_t *seq = nullptr;
    int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0);
    if (err < 0) {
      if (why) *why = std::string("no ALSA sequencer (/dev/snd/seq: ") + snd_strerror(err) + ")";
      return false;
    }
    snd_seq_close(seq);
    return true;
  }
  jack_status_t status;
  jack_client_t *c = jack_client_open("kelvora-probe", JackNoStartServer, &status);
  if (c == nullptr) {
    if (why) *why = "no JACK server running";
    return false;
  }
  jack_client_close(c);
  return true;
}

std::vector<MidiPortInfo> moduleListMidiPorts(MidiApi api) {
  std::string why;
  if (!moduleMidiApiAvailable(api, &why)) throw std::runtime_error(why);
  return api == MidiApi::Alsa ? alsaPorts() : jackPorts();
}

std::unique_ptr<MidiSender> moduleOpenMidi(const MidiRoute &route, MidiLayout &layout) {
  quiet();
  std::string why;
  if (!moduleMidiApiAvailable(route.api, &why)) throw std::runtime_error(why);
  if (route.api == MidiApi::Jack) {
    auto sender = std::make_unique<JackSender>();
    sender->open(route, layout);
    return sender;
  }
  auto sender = std::make_unique<AlsaSender>();
  sender->open(route, layout);
  return sender;
}

}  // namespace kelvora::host
