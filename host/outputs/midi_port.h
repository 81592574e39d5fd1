// MIDI out to the ports of a MIDI server, ALSA's sequencer or JACK, for
// playing in real time. Ports are named as aplaymidi and aconnect
// name them: an ALSA port by its address "client:port" (or a client name,
// as snd_seq_parse_address reads it), a JACK port by its full name
// "client:port". Every failure is one std::runtime_error line; the servers'
// own error printing is kept quiet.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/render/message.h"

namespace kelvora::host {

class MidiSender;

enum class MidiApi { Alsa, Jack };

inline const char *apiName(MidiApi api) { return api == MidiApi::Alsa ? "ALSA" : "JACK"; }

// Whether the server can be reached now: for ALSA the sequencer device opens,
// for JACK a server runs (none is started). why, when given, gets the reason
// it cannot.
bool midiApiAvailable(MidiApi api, std::string *why = nullptr);

// ALSA when its sequencer is there, else JACK when a server runs; otherwise
// throws one line saying that neither is.
MidiApi defaultMidiApi();

// A port that takes MIDI in, that kelvora can play to.
struct MidiPortInfo {
  std::string address;   // "128:0" for ALSA; the full port name for JACK
  std::string client;    // the client's name
  std::string port;      // the port's own name
  bool through = false;  // a "Midi Through" port: it passes MIDI on, sounds nothing
};

// Every port the server offers to play to, in the server's order.
std::vector<MidiPortInfo> listMidiPorts(MidiApi api);

// Where each library output port goes. The device ports are named as above;
// library output port i plays to devices[i], and a library port past the end
// of the list plays to devices[0]. virtualName, when not empty, opens a port
// of kelvora's own under that name instead, for a synth to connect to; every
// library port plays there.
struct MidiRoute {
  MidiApi api = MidiApi::Alsa;
  std::vector<std::string> devices;
  std::string virtualName;
};

// Splits "-p A,B,C" into its names (empty items are refused).
std::vector<std::string> splitPortList(const std::string &list);

// The device ports to use when none was given: ALSA_OUTPUT_PORTS for ALSA,
// as aplaymidi reads it, else the one port there is that is not a Through
// port. Throws, naming the ports that exist, when that leaves no choice.
std::vector<std::string> defaultDevices(MidiApi api);

// What a player's messages met on their way to the server.
struct MidiDelivery {
  uint64_t sent = 0;  // handed on
  // Placed after their time: in a period later than their own (JACK), the
  // player having sent them past the lead it is given.
  uint64_t late = 0;
  // Not delivered at all: no room in the period's buffer (JACK) or the
  // server refused them.
  uint64_t lost = 0;
  uint32_t leadUsec = 0;  // how far ahead of the clock messages are placed
};

class MidiOutputs {
 public:
  // Opens and connects every port of the route before anything plays.
  explicit MidiOutputs(const MidiRoute &route);
  ~MidiOutputs();
  MidiOutputs(const MidiOutputs &) = delete;
  MidiOutputs &operator=(const MidiOutputs &) = delete;

  // With a port of kelvora's own: returns once something is connected to
  // it, false when stop became non-zero first. At once otherwise.
  bool waitForConnection(const volatile std::sig_atomic_t &stop);
  // Begins the timeline: a message of time t is due t microseconds later
  // (and a fixed lead, MidiDelivery::leadUsec, after that).
  void start();
  // Sends one message to the device port of its library port, due at its
  // time on the timeline.
  void send(const MidiMessage &message);
  // Returns once the server has played every message sent.
  void drain();
  MidiDelivery delivery() const;

  // One line per device port: its address and the library ports it plays.
  std::vector<std::string> describe() const;
  // The device port that library port p plays to.
  size_t deviceOf(uint16_t port) const {
    return port < deviceOfPort_.size() ? deviceOfPort_[port] : 0;
  }
  // The device ports, in the order of the route.
  const std::vector<std::string> &names() const { return names_; }

 private:
  std::unique_ptr<MidiSender> sender_;  // the opened ports, in the outputs module
  std::vector<std::string> names_;
  std::vector<size_t> deviceOfPort_;  // index into names_, per library port
  size_t named_ = 0;                  // library ports given a device port of their own
};

}  // namespace kelvora::host
