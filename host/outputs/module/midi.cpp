// MIDI out to ALSA's sequencer and JACK through RtMidi: the module's half
// of host/outputs/midi_port.h.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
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

  void send(size_t device, const uint8_t *bytes, size_t size) override {
    outs_[device]->sendMessage(bytes, size);
  }

  void drain() override {
    // RtMidi's JACK client writes what was sent at its next process cycle and
    // offers no way to wait for that; a tenth of a second is many cycles at any
    // period JACK is run with. ALSA's sequencer has the events already.
    if (api_ == MidiApi::Jack) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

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
  auto sender = std::make_unique<RtMidiSender>(route.api);
  sender->open(route, layout);
  return sender;
}

}  // namespace kelvora::host
