// MIDI out to an ALSA sequencer port through RtMidi, for playing in real
// time. Every failure (no sequencer device, no such port) is one
// std::runtime_error line; ALSA's own error printing is kept quiet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/message.h"

class RtMidiOut;

namespace kelvora::host {

// The output ports of the ALSA sequencer, numbered as --port takes them.
std::vector<std::string> listAlsaPorts();

class AlsaOut {
 public:
  // spec: a port number, or a name (the first port whose name contains it).
  explicit AlsaOut(const std::string &spec);
  ~AlsaOut();
  const std::string &portName() const { return name_; }

  void send(const MidiMessage &message);

 private:
  std::unique_ptr<RtMidiOut> out_;
  std::string name_;
};

}  // namespace kelvora::host
