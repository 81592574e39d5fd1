// The outputs that need libraries nothing else needs: sound through
// FluidSynth and libsndfile, MIDI ports of ALSA's sequencer and JACK, PNG
// pictures through Cairo. They are built into a module of their own
// (host/outputs/module/) that the commands using them load on first use, so that
// render, build, info and disasm start without mapping those libraries and
// the dozens they pull in.
//
// The module is found at one place fixed relative to the running executable
// (through /proc/self/exe), never through the environment or the working
// directory: what the command is given must not choose the code it runs.
// The module and the command come from the same build; a module of another
// build is refused.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/outputs/fluid_out.h"
#include "host/outputs/midi_port.h"
#include "host/outputs/roll.h"
#include "host/render/message.h"

namespace kelvora::host {

// A FluidSynth synthesizer with the soundfont loaded.
class SynthEngine {
 public:
  virtual ~SynthEngine() = default;
  virtual void play(const MidiMessage &message) = 0;
  // The next frames (at most Synthesizer::blockFrames) of sound.
  virtual void render(float *left, float *right, size_t frames) = 0;
};

// libsndfile writing a WAV file through a stream that supports fseek.
class WavEncoder {
 public:
  virtual ~WavEncoder() = default;
  // False when not every frame was written.
  virtual bool write(const float *interleaved, size_t frames) = 0;
  // The errno of the stream's first failed call, 0 when none failed.
  virtual int error() const = 0;
  // Completes the header. Empty, or why it failed.
  virtual std::string close() = 0;
};

// The opened device ports of a MidiRoute, and which library port plays where.
struct MidiLayout {
  std::vector<std::string> names;
  std::vector<size_t> deviceOfPort;  // per library port, index into names
  size_t named = 0;                  // library ports given a device port of their own
};

// Plays messages on a timeline that start() begins: a message of time t
// is due t microseconds after it. The JACK sender places each one at its
// frame in the period; the ALSA sender hands it to the sequencer's queue
// with its time; either counts what it could not deliver so.
class MidiSender {
 public:
  virtual ~MidiSender() = default;
  // Returns once a port of kelvora's own (--virtual) has a connection, or
  // false when stop became non-zero first. Devices are connected already.
  virtual bool waitForConnection(const volatile std::sig_atomic_t &stop) = 0;
  virtual void start() = 0;
  virtual void send(size_t device, const uint8_t *bytes, size_t size, uint64_t timeUsec) = 0;
  // Returns once the server has played everything sent (or given up on it).
  virtual void drain() = 0;
  virtual MidiDelivery delivery() const = 0;
};

struct OutputsModule {
  // The build's version, its build id (a hash of its compiler, flags and
  // sources) and the size of this table: a module of another build does not
  // load.
  const char *abi;
  const char *buildId;
  size_t size;
  void (*checkSoundfont)(const std::string &path);
  std::unique_ptr<SynthEngine> (*newSynth)(const AudioOptions &options, int ports);
  // Null, with error (errno of the stream) and why set, when libsndfile
  // refuses to begin the file.
  std::unique_ptr<WavEncoder> (*newWav)(FILE *stream, const AudioOptions &options, int *error,
                                        std::string *why);
  WavInfo (*readWav)(const std::string &path);
  bool (*midiApiAvailable)(MidiApi api, std::string *why);
  std::vector<MidiPortInfo> (*listMidiPorts)(MidiApi api);
  std::unique_ptr<MidiSender> (*openMidi)(const MidiRoute &route, MidiLayout &layout);
  std::vector<uint8_t> (*rollPng)(const Drawing &drawing);
};

// The name the module exports its table under.
inline constexpr const char *outputsModuleSymbol = "kelvora_outputs_module";

// Loads the module on first use. Throws std::runtime_error with one line
// naming the module's path and why it does not load.
const OutputsModule &outputs();

// "ports: 128:0 (FLUID Synth), ..." for messages about the ports there are.
inline std::string portSummary(const std::vector<MidiPortInfo> &ports) {
  if (ports.empty()) return "there are none";
  std::string s = "ports:";
  for (size_t i = 0; i < ports.size(); ++i)
    s += (i ? ", " : " ") + ports[i].address +
         (ports[i].address.find(ports[i].client) == 0 ? "" : " (" + ports[i].client + ")");
  return s;
}

}  // namespace kelvora::host

// The module's one export, found by name (outputsModuleSymbol), never linked.
extern "C" const kelvora::host::OutputsModule *kelvora_outputs_module();
