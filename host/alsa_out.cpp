/*
 * Opens an ALSA sequencer output through RtMidi and sends MIDI messages to it. Listing ports and
 * constructing an AlsaOut both go through openClient, which turns a failed open into one
 * runtime_error. The constructor then picks a port by number, by part of its name or, with an
 * empty spec, the first one, and send passes bytes to it.
 */
#include "host/alsa_out.h"

#include <alsa/asoundlib.h>
#include <rtmidi/RtMidi.h>

#include <cstdarg>
#include <stdexcept>

namespace kelvora::host {

namespace {

// ALSA prints a line of its own for every failed open; ours says it better.
void quietAlsa(const char *, int, const char *, int, const char *, ...) {}

std::unique_ptr<RtMidiOut> openClient() {
  snd_lib_error_set_handler(quietAlsa);
  // RtMidi prints its own failure before it throws, so the sequencer is
  // tried here first, to fail with one line.
  snd_seq_t *probe = nullptr;
  int err = snd_seq_open(&probe, "default", SND_SEQ_OPEN_OUTPUT, 0);
  if (err < 0)
    throw std::runtime_error(std::string("no ALSA sequencer: ") + snd_strerror(err) +
                             " (is the snd-seq kernel module loaded?)");
  snd_seq_close(probe);
  try {
    auto out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, "kelvora");
    // With a callback set, RtMidi reports errors to it instead of throwing, so later failures are
    // silent and the constructor has to test isPortOpen itself.
    out->setErrorCallback([](RtMidiError::Type, const std::string &, void *) {}, nullptr);
    return out;
  } catch (const RtMidiError &) {
    throw std::runtime_error(
        "no ALSA sequencer: cannot open /dev/snd/seq (is the snd-seq module loaded?)");
  }
}

}  // namespace

std::vector<std::string> listAlsaPorts() {
  auto out = openClient();
  std::vector<std::string> names;
  unsigned n = out->getPortCount();
  for (unsigned i = 0; i < n; ++i) names.push_back(out->getPortName(i));
  return names;
}

AlsaOut::AlsaOut(const std::string &spec) : out_(openClient()) {
  unsigned n = out_->getPortCount();
  if (n == 0) throw std::runtime_error("the ALSA sequencer has no output port to play to");
  // n stands for "nothing chosen", being one past the last valid index; an out-of-range number
  // leaves it unchanged.
  unsigned chosen = n;
  // A spec made only of digits is always an index, never part of a name.
  bool numeric = !spec.empty() && spec.find_first_not_of("0123456789") == std::string::npos;
  if (spec.empty()) {
    chosen = 0;
  } else if (numeric) {
    unsigned long v = std::stoul(spec);
    if (v < n) chosen = static_cast<unsigned>(v);
  } else {
    // Stops at the first name containing spec, so the lowest-numbered match wins.
    for (unsigned i = 0; i < n && chosen == n; ++i)
      if (out_->getPortName(i).find(spec) != std::string::npos) chosen = i;
  }
  if (chosen == n)
    throw std::runtime_error("no ALSA output port '" + spec + "' (see --list-ports)");
  name_ = out_->getPortName(chosen);
  out_->openPort(chosen, "kelvora out");
  if (!out_->isPortOpen()) throw std::runtime_error("cannot open ALSA port " + name_);
}

AlsaOut::~AlsaOut() = default;

void AlsaOut::send(const MidiMessage &message) {
  out_->sendMessage(message.bytes.data(), message.bytes.size());
}

}  // namespace kelvora::host
