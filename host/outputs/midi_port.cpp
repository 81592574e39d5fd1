// The command's half of MIDI out: choosing the server and the ports, and
// routing library ports to device ports. The servers themselves are reached
// through clients of our own, of ALSA and JACK, in the outputs module
// (host/outputs/module/midi.cpp), loaded when a port is first looked for.
#include "host/outputs/midi_port.h"

#include <cstdlib>
#include <stdexcept>

#include "host/outputs/outputs.h"

namespace kelvora::host {

// Chooses the MIDI server and its ports, and maps library ports to device ports, while probing,
// listing and opening go through outputs(). MidiOutputs takes an opened sender and its layout when
// constructed, then passes its calls to that sender; send() first turns the message's library port
// into a device index. start() has to come before send(), because the sender works out due times
// from the base that start() sets.
bool midiApiAvailable(MidiApi api, std::string *why) {
  return outputs().midiApiAvailable(api, why);
}

MidiApi defaultMidiApi() {
  std::string alsa, jack;
  if (midiApiAvailable(MidiApi::Alsa, &alsa)) return MidiApi::Alsa;
  if (midiApiAvailable(MidiApi::Jack, &jack)) return MidiApi::Jack;
  throw std::runtime_error("no MIDI server to play to: " + alsa + ", and " + jack);
}

std::vector<MidiPortInfo> listMidiPorts(MidiApi api) { return outputs().listMidiPorts(api); }

std::vector<std::string> splitPortList(const std::string &list) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    // For "A,B" the first pass takes "A" and moves from to 2; the second finds no comma and takes
    // the rest. A trailing comma leaves from at the list's end, where substr gives an empty item,
    // so "A," is refused like "A,,B".
    size_t comma = list.find(',', from);
    std::string item = list.substr(from, comma == std::string::npos ? comma : comma - from);
    if (item.empty()) throw std::runtime_error("--port '" + list + "' has an empty port name");
    out.push_back(item);
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

std::vector<std::string> defaultDevices(MidiApi api) {
  if (api == MidiApi::Alsa) {
    const char *env = std::getenv("ALSA_OUTPUT_PORTS");
    // A variable that is set but empty counts as unset, so the search below still runs.
    if (env != nullptr && *env != '\0') return splitPortList(env);
  }
  std::vector<MidiPortInfo> ports = listMidiPorts(api);
  std::vector<const MidiPortInfo *> sounding;
  for (const auto &p : ports)
    if (!p.through) sounding.push_back(&p);
  // Through ports are left out of the count: one of them beside one synth still picks the synth,
  // while two synths end in the error.
  if (sounding.size() == 1) return {sounding[0]->address};
  std::string env = api == MidiApi::Alsa ? " or ALSA_OUTPUT_PORTS" : "";
  if (ports.empty())
    throw std::runtime_error(
        std::string("the ") + apiName(api) +
        " server has no MIDI port to play to: start a synth, or use --virtual");
  throw std::runtime_error(std::string("which port? give -p") + env + " (" +
                           (sounding.empty() ? "a Through port sounds nothing; " : "") +
                           portSummary(ports) + ")");
}

MidiOutputs::MidiOutputs(const MidiRoute &route) {
  MidiLayout layout;
  sender_ = outputs().openMidi(route, layout);
  names_ = std::move(layout.names);
  deviceOfPort_ = std::move(layout.deviceOfPort);
  named_ = layout.named;
}

MidiOutputs::~MidiOutputs() = default;

bool MidiOutputs::waitForConnection(const volatile std::sig_atomic_t &stop) {
  return sender_->waitForConnection(stop);
}

void MidiOutputs::start() { sender_->start(); }

void MidiOutputs::send(const MidiMessage &message) {
  sender_->send(deviceOf(message.port), message.bytes.data(), message.bytes.size(),
                message.timeUsec);
}

void MidiOutputs::drain() { sender_->drain(); }

MidiDelivery MidiOutputs::delivery() const { return sender_->delivery(); }

std::vector<std::string> MidiOutputs::describe() const {
  std::vector<std::string> lines;
  for (size_t d = 0; d < names_.size(); ++d) {
    std::string ports;
    // For devices A,B,A the map starts 0,1,0 and named_ is 3, so A's line reads "ports 0,2 and
    // every port past the list (3-15)" and B's reads "port 1".
    for (size_t p = 0; p < named_; ++p)
      if (deviceOfPort_[p] == d) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    std::string line = names_[d] + " <- library port";
    if (named_ == 0)
      line += "s 0-15";
    else
      line += (ports.find(',') == std::string::npos ? " " : "s ") + ports;
    if (d == 0 && named_ > 0 && named_ < 16)
      line += " and every port past the list (" + std::to_string(named_) + "-15)";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace kelvora::host
