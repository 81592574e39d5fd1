/*
 * Turns the bytes of a music file into a label and a list of sequences. readInputFile loads the
 * bytes and passes them to readInput, which picks a reader by content. The two kinds that hold a
 * Standard MIDI File also pass through splitSequences, so independent tracks become separate
 * sequences. A result that is returned has at least one sequence; the rest is refused with an
 * error.
 */
#include "host/formats/input.h"

#include <algorithm>

#include "host/formats/cursor.h"
#include "host/formats/inspect.h"

namespace kelvora::host {

SmfEvent readerTempoEvent() {
  SmfEvent tempo;
  tempo.status = 0xFF;
  tempo.metaType = kMetaTempo;
  // Most significant byte first: 500000 is 0x07A120, so the data bytes are 07 A1 20.
  tempo.data = {static_cast<uint8_t>(kReaderTempo >> 16), static_cast<uint8_t>(kReaderTempo >> 8),
                static_cast<uint8_t>(kReaderTempo)};
  return tempo;
}

std::vector<Smf> splitSequences(Smf smf) {
  std::vector<Smf> out;
  if (smf.format != 2) {
    out.push_back(std::move(smf));
    return out;
  }
  for (SmfTrack &t : smf.tracks) {
    Smf one;
    one.format = 0;
    one.division = smf.division;
    one.origin = smf.origin;
    one.tracks.push_back(std::move(t));
    // The track moved to place 0 of its own file, and mergeOrder breaks ties by this number, so it
    // must follow.
    for (SmfEvent &e : one.tracks[0].events) e.track = 0;
    out.push_back(std::move(one));
  }
  return out;
}

InputFile readInput(const std::vector<uint8_t> &bytes, const std::string &name) {
  InputFile in;
  Cursor c(bytes, name);
  switch (sniffFileKind(bytes)) {
    case FileKind::StandardMidi: {
      Smf smf = readSmf(bytes, name);
      in.format = "Standard MIDI File, format " + std::to_string(smf.format);
      in.sequences = splitSequences(std::move(smf));
      break;
    }
    case FileKind::RiffMidi: {
      Smf smf = readRmi(bytes, name);
      in.format = "RIFF MIDI (Standard MIDI File, format " + std::to_string(smf.format) + ")";
      in.sequences = splitSequences(std::move(smf));
      break;
    }
    case FileKind::Mus:
      in.format = "MUS";
      in.sequences.push_back(readMus(bytes, name));
      break;
    case FileKind::Xmi:
      in.sequences = readXmi(bytes, name);
      in.format = "XMI, " + std::to_string(in.sequences.size()) +
                  (in.sequences.size() == 1 ? " sequence" : " sequences");
      break;
    default:
      c.fail(0,
             "not a MIDI file: expected a Standard MIDI File (MThd), RIFF MIDI (RIFF RMID), "
             "MUS (MUS 0x1a) or XMI (FORM XDIR, FORM XMID or CAT XMID)");
  }
  // A format-2 file with no tracks ends here; formats 0 and 1 give one entry even without tracks.
  if (in.sequences.empty()) c.fail(0, in.format + " holds no sequence");
  return in;
}

InputFile readInputFile(const std::string &path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = readFile(path);
  } catch (const FileError &e) {
    throw InputError(e.path, e.reason);
  }
  return readInput(bytes, path);
}

}  // namespace kelvora::host
