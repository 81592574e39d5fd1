/*
 * Plays files one after another to MIDI ports, on the wall clock. The options fill a MidiPlayArgs,
 * from which playToMidi picks the server, opens the ports once and then runs each file through
 * playOne on them. Each session's messages go to the shared outputs while a TickClock paces the
 * ticks. A signal only sets a flag, which the connection wait, the tick waits and the player loop
 * all take, so a stop unwinds through normal code and ends as an exit status.
 */
#include "cli/play_midi.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "cli/commands.h"
#include "host/builder/playable.h"
#include "host/io/files.h"
#include "host/io/text.h"
#include "host/outputs/midi_port.h"
#include "host/outputs/realtime.h"

namespace kelvora::cli {

namespace {

// Holds the number of the signal that came, 0 while none has: it is both the stop flag and the
// source of the exit status.
volatile std::sig_atomic_t caught = 0;

void onSignal(int signo) { caught = signo; }

// SIGINT and SIGTERM end playback through the loop, which silences what it
// played; without SA_RESTART a signal cuts the tick's sleep short.
class StopSignals {
 public:
  // The empty initializer leaves sa_flags at 0, so SA_RESTART is off. The previous actions are
  // kept for the destructor to put back.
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

// The option's check lets only alsa and jack through, so the last line serves an --api that was
// not given.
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
      ->check(oneOf({"alsa", "jack"}));
  auto *port = cmd->add_option(
      "-p,--port", a.port,
      "device port(s) to play to, as --list-ports shows them: an address (ALSA 128:0, "
      "JACK client:port) or a name, or a list A,B,... where library output port 0 plays "
      "to A, 1 to B, and every port past the list to A; default ALSA_OUTPUT_PORTS (ALSA), "
      "else the one port that is not a Through port");
  // A virtual port takes the place of the device list, so the parser refuses the two together.
  cmd->add_option("--virtual", a.virtualName,
                  "open a port of kelvora's own, named NAME, for a synth to connect to")
      ->excludes(port);
  cmd->add_flag("-l,--list-ports", a.listPorts, "list the ports to play to and exit");
  cmd->add_option("-d,--delay", a.delaySeconds,
                  "pause SECONDS after each file, for the last notes to die away")
      ->check(decimalNumber("seconds", 0, 3600));
  cmd->add_flag("--stats", a.stats,
                "print after each file how late the ticks were and what was lost");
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
  // The names are the server's clients' own: any bytes, escape sequences
  // among them, so they reach the terminal as every name does.
  for (auto &p : ports) {
    p.address = host::printable(p.address);
    p.client = host::printable(p.client);
    p.port = host::printable(p.port);
  }
  // The column is at least 7 wide and grows to the longest address. It is measured after the names
  // are made printable, since that can change their length.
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

namespace {

// What stays the same from file to file. The references point at playToMidi's arguments and
// locals, which outlive every playOne call.
struct Player {
  const host::RenderOptions &options;
  const MidiPlayArgs &args;
  const host::MidiRoute &route;
  host::MidiOutputs &out;
  std::string names;
};

// One file on ports that are open; true when a signal stopped it.
bool playOne(Player &p, const std::string &file) {
  const std::string name = host::inputName(file);  // "standard input" for "-"
  host::Playable in = host::readPlayable(file);
  for (const auto &n : in.notes) std::fprintf(stderr, "%s\n", errorLine("warning: " + n).c_str());
  host::Session session(in.image, p.options);
  // An error from the start is thrown again with the file's name, so that the user can tell which
  // of several files failed.
  try {
    session.start();
  } catch (const std::exception &e) {
    throw host::FileError(name, e.what());
  }
  std::printf("playing %s on %s %s (Ctrl-C stops)\n", host::printable(name).c_str(),
              host::apiName(p.route.api), p.names.c_str());
  std::fflush(stdout);
  // The outputs serve every file and their counts run on, so the counts so far are subtracted
  // afterwards: 120 sent before and 200 after make 80 for this file.
  const host::MidiDelivery before = p.out.delivery();
  host::TickClock clock;
  host::LatenessStats stats;
  const uint32_t interval = p.options.intervalUsec;
  clock.start();
  p.out.start();
  bool stopped = host::playInRealTime(
      session, [&](const host::MidiMessage &m) { p.out.send(m); },
      [&](uint64_t usec) {
        uint64_t late = clock.waitUntil(usec, caught);
        // A wait that a signal cut short says nothing about lateness, so it stays out of the
        // statistics.
        if (!caught) stats.add(late, interval);
      },
      caught);
  p.out.drain();
  host::MidiDelivery d = p.out.delivery();
  d.sent -= before.sent;
  d.lost -= before.lost;
  d.late -= before.late;
  if (p.args.stats) {
    std::printf("%s\n", stats.summary(interval).c_str());
    std::printf("%llu messages: %llu lost, %llu late for their period (lead %u us)\n",
                static_cast<unsigned long long>(d.sent), static_cast<unsigned long long>(d.lost),
                static_cast<unsigned long long>(d.late), d.leadUsec);
  }
  if (d.lost != 0)
    std::fprintf(stderr, "kelvora: warning: %s: %llu of %llu messages lost: %s\n",
                 host::printable(name).c_str(), static_cast<unsigned long long>(d.lost),
                 static_cast<unsigned long long>(d.sent),
                 p.route.api == host::MidiApi::Jack ? "a period's MIDI buffer was full (JACK)"
                                                    : "the sequencer refused them (ALSA)");
  // Checked before the stop, so a session that failed is reported as an error even when a signal
  // came too.
  if (!session.failure().empty()) throw host::FileError(name, session.failure());
  if (stopped) return true;
  // The pause after the file, as the last notes' releases die away.
  if (p.args.delaySeconds > 0)
    clock.waitUntil(clock.elapsedUsec() + static_cast<uint64_t>(p.args.delaySeconds * 1e6), caught);
  // Looks at the flag again, since a signal during the pause must also keep the next file from
  // starting.
  return caught != 0;
}

}  // namespace

void playToMidi(const std::vector<std::string> &files, const host::RenderOptions &options,
                const MidiPlayArgs &a) {
  host::MidiRoute route;
  route.api = chosenApi(a);
  route.virtualName = a.virtualName;
  if (route.virtualName.empty())
    route.devices = a.port.empty() ? host::defaultDevices(route.api) : host::splitPortList(a.port);
  host::MidiOutputs out(route);  // fails first, before anything plays
  Player p{options, a, route, out, {}};
  for (const auto &n : out.names()) p.names += (p.names.empty() ? "" : ", ") + n;
  // Cleared before the handlers go in: afterwards, it could wipe out a signal that had just
  // arrived.
  caught = 0;
  // Restores the old handlers on every way out, exceptions included.
  StopSignals signals;
  // The shell's convention of 128 plus the signal number: 130 for SIGINT (2), 143 for SIGTERM
  // (15).
  auto stoppedStatus = [] { return CLI::RuntimeError(caught == SIGTERM ? 143 : 130); };
  if (!route.virtualName.empty()) {
    // Nothing plays before a synth listens: the set-up messages of the
    // start would be lost.
    std::printf("waiting for a connection to %s (Ctrl-C stops)\n", p.names.c_str());
    std::fflush(stdout);
    if (!out.waitForConnection(caught)) throw stoppedStatus();
  }
  if (a.verbose)
    for (const auto &line : out.describe()) std::printf("  %s\n", line.c_str());
  // Refused grants do not stop playback; they are listed only with -v.
  host::RealTimeGrant grant = host::enterRealTime();
  if (a.verbose)
    for (const auto &line : grant.refused) std::printf("kelvora: %s\n", line.c_str());
  // A stop ends the whole run, not just the current file.
  for (const auto &file : files)
    if (playOne(p, file)) throw stoppedStatus();
}

}  // namespace kelvora::cli
