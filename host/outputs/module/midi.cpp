// MIDI out to ALSA's sequencer (through RtMidi) and to JACK (a client of
// our own): the module's half of host/outputs/midi_port.h.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <thread>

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

RtMidi::Api rtApi(MidiApi api) {
  return api == MidiApi::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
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
      // The port types RtMidi opens; a port of no MIDI type takes no notes.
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

// RtMidi numbers the ports; its names end in " client:port" for ALSA and are
// the full port name for JACK. n when the port is gone.
unsigned rtMidiIndex(RtMidiOut &out, MidiApi api, const std::string &address) {
  unsigned n = out.getPortCount();
  for (unsigned k = 0; k < n; ++k) {
    std::string name = out.getPortName(k);
    if (api == MidiApi::Jack
            ? name == address
            : name.size() > address.size() && name.compare(name.size() - address.size() - 1,
                                                           std::string::npos, " " + address) == 0)
      return k;
  }
  return n;
}

class RtMidiSender final : public MidiSender {
 public:
  explicit RtMidiSender(MidiApi api) : api_(api) {}

  // Opens and connects every port of the route before anything plays.
  void open(const MidiRoute &route, MidiLayout &layout) {
    layout.deviceOfPort.assign(16, 0);
    if (!route.virtualName.empty()) {
      outs_.push_back(openClient());
      outs_.back()->openVirtualPort(route.virtualName);
      if (!error_.empty())
        throw std::runtime_error("cannot open port '" + route.virtualName + "': " + error_);
      layout.names.push_back(route.virtualName + " (kelvora's own)");
      return;
    }
    if (route.devices.empty()) throw std::logic_error("MidiOutputs: no device port");
    std::vector<MidiPortInfo> ports = moduleListMidiPorts(api_);
    std::vector<std::string> addresses;
    for (const auto &name : route.devices)
      addresses.push_back(api_ == MidiApi::Alsa ? alsaAddress(name, ports)
                                                : jackAddress(name, ports));
    layout.named = std::min<size_t>(addresses.size(), 16);
    for (size_t i = 0; i < layout.named; ++i) {
      // A device port named twice is opened once, so its messages keep their order.
      auto same = std::find(layout.names.begin(), layout.names.end(), addresses[i]);
      if (same != layout.names.end()) {
        layout.deviceOfPort[i] = static_cast<size_t>(same - layout.names.begin());
        continue;
      }
      auto out = openClient();
      unsigned chosen = rtMidiIndex(*out, api_, addresses[i]);
      if (chosen == out->getPortCount())
        throw std::runtime_error("port " + addresses[i] + " went away");
      error_.clear();
      out->openPort(chosen, "out " + std::to_string(outs_.size()));
      if (!out->isPortOpen() || !error_.empty())
        throw std::runtime_error("cannot connect to " + addresses[i] +
                                 (error_.empty() ? "" : ": " + error_));
      layout.deviceOfPort[i] = outs_.size();
      outs_.push_back(std::move(out));
      layout.names.push_back(addresses[i]);
    }
  }

  bool waitForConnection(const volatile std::sig_atomic_t &) override { return true; }
  void start() override {}
  void send(size_t device, const uint8_t *bytes, size_t size, uint64_t) override {
    outs_[device]->sendMessage(bytes, size);
    ++sent_;
  }
  // The sequencer has the events already.
  void drain() override {}
  MidiDelivery delivery() const override { return {.sent = sent_}; }

 private:
  std::unique_ptr<RtMidiOut> openClient() {
    try {
      auto out = std::make_unique<RtMidiOut>(rtApi(api_), "kelvora");
      out->setErrorCallback([](RtMidiError::Type, const std::string &text,
                               void *self) { static_cast<RtMidiSender *>(self)->error_ = text; },
                            this);
      return out;
    } catch (const RtMidiError &e) {
      throw std::runtime_error(std::string("cannot open a ") + apiName(api_) +
                               " client: " + e.getMessage());
    }
  }

  MidiApi api_;
  std::vector<std::unique_ptr<RtMidiOut>> outs_;
  std::string error_;  // RtMidi's last complaint
  uint64_t sent_ = 0;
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
  auto sender = std::make_unique<RtMidiSender>(route.api);
  sender->open(route, layout);
  return sender;
}

}  // namespace kelvora::host
