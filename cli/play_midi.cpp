#include "cli/play_midi.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "host/builder/playable.h"
#include "host/io/files.h"
#include "host/outputs/midi_port.h"
#include "host/outputs/realtime.h"

namespace kelvora::cli {

namespace {

volatile std::sig_atomic_t caught = 0;

void onSignal(int signo) { caught = signo; }

// SIGINT and SIGTERM end playback through the loop, which silences what it
// played; without SA_RESTART a signal cuts the tick's sleep short.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &int_);
    sigaction(SIGTERM, &sa, &term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &int_, nullptr);
    sigaction(SIGTERM, &term_, nullptr);
  }

 private:
  struct sigaction int_ {
  }, term_{};
};

host::MidiApi chosenApi(const MidiPlayArgs &a) {
  if (a.api == "alsa") return host::MidiApi::Alsa;
  if (a.api == "jack") return host::MidiApi::Jack;
  return host::defaultMidiApi();
}

}  // namespace

void addMidiPlayOptions(CLI::App *cmd, MidiPlayArgs &a) {
  cmd->add_option("--api", a.api,
                  "MIDI server: alsa or jack (default: ALSA when its sequencer is there, "
                  "else JACK when a server runs)")
      ->check(CLI::IsMember({"alsa", "jack"}));
  auto *port = cmd->add_option(
      "-p,--port", a.port,
      "device port(s) to play to, as --list-ports shows them: an address (ALSA 128:0, "
      "JACK client:port) or a name, or a list A,B,... where library output port 0 plays "
      "to A, 1 to B, and every port past the list to A; default ALSA_OUTPUT_PORTS (ALSA), "
      "else the one port that is not a Through port");
  cmd->add_option("--virtual", a.virtualName,
                  "open a port of kelvora's own, named NAME, for a synth to connect to")
      ->excludes(port);
  cmd->add_flag("-l,--list-ports", a.listPorts, "list the ports to play to and exit");
  cmd->add_flag("--stats", a.stats, "print at the end how late the ticks were");
  cmd->add_flag("-v,--verbose", a.verbose,
                "say which ports play what and what real-time grants were refused");
}

void listMidiPorts(const MidiPlayArgs &a) {
  host::MidiApi api = chosenApi(a);
  std::vector<host::MidiPortInfo> ports = host::listMidiPorts(api);
  if (ports.empty()) {
    std::printf("the %s server has no MIDI port to play to\n", host::apiName(api));
    return;
  }
  size_t width = 7;
  for (const auto &p : ports) width = std::max(width, p.address.size());
  std::printf(" %-*s  %-32s %s\n", static_cast<int>(width), "Port", "Client name", "Port name");
  for (const auto &p : ports)
    std::printf(" %-*s  %-32s %s%s\n", static_cast<int>(width), p.address.c_str(), p.client.c_str(),
                p.port.c_str(), p.through ? "  (Through: sounds nothing)" : "");
  std::printf(
      "-p A,B,...: library output port 0 plays to A, 1 to B, ...; "
      "a library port past the list plays to A\n");
}

void playToMidi(const std::string &file, const host::RenderOptions &options,
                const MidiPlayArgs &a) {
  host::MidiRoute route;
  route.api = chosenApi(a);
  route.virtualName = a.virtualName;
  if (route.virtualName.empty())
    route.devices = a.port.empty() ? host::defaultDevices(route.api) : host::splitPortList(a.port);
  host::MidiOutputs out(route);  // fails first, before anything plays

  host::Playable in = host::readPlayable(file);
  for (const auto &n : in.notes) std::fprintf(stderr, "kelvora: warning: %s\n", n.c_str());
  host::Session session(in.image, options);
  try {
    session.start();
  } catch (const std::exception &e) {
    throw std::runtime_error(host::inputName(file) + ": " + e.what());
  }
  std::string names;
  for (const auto &n : out.names()) names += (names.empty() ? "" : ", ") + n;
  std::printf("playing %s on %s %s (Ctrl-C stops)\n", host::inputName(file).c_str(),
              host::apiName(route.api), names.c_str());
  if (a.verbose)
    for (const auto &line : out.describe()) std::printf("  %s\n", line.c_str());
  host::RealTimeGrant grant = host::enterRealTime();
  if (a.verbose)
    for (const auto &line : grant.refused) std::printf("kelvora: %s\n", line.c_str());
  std::fflush(stdout);

  caught = 0;
  StopSignals signals;
  host::TickClock clock;
  host::LatenessStats stats;
  const uint32_t interval = options.intervalUsec;
  clock.start();
  bool stopped = host::playInRealTime(
      session, [&](const host::MidiMessage &m) { out.send(m); },
      [&](uint64_t usec) {
        uint64_t late = clock.waitUntil(usec, caught);
        if (!caught) stats.add(late, interval);
      },
      caught);
  out.drain();
  if (a.stats) std::printf("%s\n", stats.summary(interval).c_str());
  if (!session.failure().empty()) throw std::runtime_error(file + ": " + session.failure());
  if (stopped) throw CLI::RuntimeError(caught == SIGTERM ? 143 : 130);
}

}  // namespace kelvora::cli
