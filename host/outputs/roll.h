// The piano roll: what a render of a block or song plays, as a picture.
//
// buildRollScene runs a render session tick by tick (the same session as
// `kelvora render`, with the same options) and turns what it plays into a
// scene: notes from note on to note off, the loop and song repeat jumps,
// the blocks a song plays, the song commands it carries out, bar lines,
// volume curves and the loop lint's notes over a loop edge. The scene holds
// times in microseconds of the render's clock.
//
// drawRoll lays a scene out as a drawing (rectangles, lines, polylines and
// texts with the attributes a reader of the picture wants); the writers turn
// a drawing into SVG, PNG (through Cairo) or one self-contained HTML page.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/render/driver.h"
#include "host/render/render.h"

namespace kelvora::host {

struct RollNote {
  uint64_t onUsec = 0, offUsec = 0;
  uint16_t port = 0;
  uint8_t channel = 0, key = 0, velocity = 0;
  int32_t block = -1;    // the block playing at its note on
  bool open = false;     // still sounding when the render ended
  int32_t warning = -1;  // index in RollScene::warnings
};

enum class RollMarkKind {
  LoopRepeat,  // a loop end jumps back to its start
  LoopLetGo,   // an endless loop followed often enough, or refused: play goes on
  SongRepeat,  // a song repeat command sends the song back
  SongLetGo,   // an endless song repeat let go
};

struct RollMark {
  RollMarkKind kind = RollMarkKind::LoopRepeat;
  uint64_t usec = 0;
  uint32_t id = 0;        // loop id, or the song offset behind the repeat record
  uint32_t target = 0;    // loops: block tick jumped back to; repeats: song offset
  uint8_t count = 0;      // 0: endless
  uint32_t repeat = 0;    // number of this repeat (1 for the first jump)
  uint64_t passUsec = 0;  // where the pass that ends here began
  int32_t block = -1;
};
// "loop 0 repeat 2 (endless): back to tick 192", "song repeat let go after 1 repeat".
std::string markLabel(const RollMark &m);

// A block of the render begins: the first, and each one a song starts.
struct RollBlock {
  uint64_t usec = 0;
  int32_t index = 0;
};

struct RollCommand {
  uint64_t usec = 0;
  uint32_t offset = 0;   // from the song's start
  uint32_t command = 0;  // in RollScene::commandTexts
  bool started = true;   // false: a play command whose block did not start
};

struct RollBar {
  uint64_t usec = 0;
  uint32_t number = 1;  // 1 for the block's first bar
  bool landed = false;  // where a jump back landed (the bar the music goes on with)
};

struct RollPoint {
  uint64_t usec = 0;
  int value = 0;
};

// A step curve. channel -1: the slot's master volume scale (128 = unity),
// through which the song volume, its fades and a fade-out reach the player;
// 0-15: the controller-7 value the library sends on that channel, scaled.
struct RollCurve {
  int channel = -1;
  uint16_t port = 0;
  std::deque<RollPoint> points;
};

// One per block and line of its loop lint: the same note over the same edge
// at every jump is one warning with a count.
struct RollWarning {
  uint64_t usec = 0;  // the first jump it was seen at
  int32_t block = -1;
  int32_t note = -1;  // the first note it marked, when the render played it
  size_t count = 0;   // notes marked, over all jumps
  std::string text;
};

struct RollScene {
  std::string title;
  RenderOptions options;
  uint64_t durationUsec = 0;
  bool ended = false, cut = false;
  bool partial = false;  // rendered only as far as asked (or as the bounds let it)
  std::string failure;
  size_t overruns = 0;
  std::vector<Diagnostic> diagnostics;
  // The scene is bounded whatever the music: the render stops where it has
  // gathered kMostRollNotes notes (or as many other elements), and leftOut
  // says from where on nothing is drawn. durationUsec is then that time.
  std::string leftOut;
  std::deque<RollNote> notes;  // in note-on order
  std::deque<RollMark> marks;
  std::vector<RollBlock> blocks;
  std::deque<RollCommand> commands;
  std::vector<std::string> commandTexts;  // the song's commands as disasm shows them
  std::deque<RollBar> bars;
  std::vector<RollCurve> curves;  // the master curve first
  std::vector<RollWarning> warnings;
  // The programs each channel was sent, in the order first sent (any port).
  std::vector<std::vector<uint8_t>> programs = std::vector<std::vector<uint8_t>>(16);

  std::string commandText(const RollCommand &c) const;
};

constexpr size_t kMostRollNotes = 500000;
// Marks, commands, bars and curve points together.
constexpr size_t kMostRollElements = 500000;

// Renders the image as renderImage does and gathers the scene, up to
// untilUsec of the render (what a view ending there needs). barsFrom: the
// same data built with its meta events kept, whose time signatures give the
// bars when the image dropped them. Throws as Session does (invalid
// options, data that does not load, no such block).
RollScene buildRollScene(const std::vector<uint8_t> &image, const RenderOptions &options,
                         const std::string &title = {}, uint64_t untilUsec = UINT64_MAX,
                         const std::vector<uint8_t> *barsFrom = nullptr);

// What part of the render is drawn, and how wide.
struct RollView {
  double width = 0;  // pixels of the whole picture; 0 picks about 40 px a second
  double from = 0;   // seconds
  double to = -1;    // seconds; below 0: the render's end
};
// Throws std::invalid_argument naming the option.
void checkRollView(const RollView &view);

struct Colour {
  uint8_t r = 0, g = 0, b = 0;
};

// One element of a drawing. Coordinates in pixels, y down.
struct Shape {
  enum Kind { Rect, Line, Polyline, Text };
  Kind kind = Rect;
  double x = 0, y = 0, w = 0, h = 0;              // Rect; Line: from (x, y) to (x + w, y + h)
  std::vector<std::pair<double, double>> points;  // Polyline
  std::string text;                               // Text: at (x, y), the baseline
  double size = 11;                               // Text: font size
  int anchor = 0;                                 // Text: 0 start, 1 middle, 2 end
  bool bold = false;
  bool fill = true;  // Rect: filled, else outlined
  Colour colour;
  double opacity = 1;
  double stroke = 1;  // line width of lines, polylines and outlines
  bool dashed = false;
  std::string cls;                                        // what it shows, e.g. "note"
  std::vector<std::pair<std::string, std::string>> data;  // data-NAME="VALUE"
  std::string title;                                      // details on hover
};

using ShapeSink = std::function<void(const Shape &)>;

struct Drawing {
  double width = 0, height = 0;
  std::string title;
  std::vector<std::pair<std::string, std::string>> data;  // the scale, on the root
  // Hands every shape to its sink, in painting order. The shapes are made
  // one at a time as they are written, so a drawing of many notes stays small.
  std::function<void(const ShapeSink &)> paint;
};
inline void forEachShape(const Drawing &d, const ShapeSink &visit) {
  if (d.paint) d.paint(visit);
}

// The drawing refers to the scene, which must outlive it.
Drawing drawRoll(const RollScene &scene, const RollView &view);

// The writers hand the text to write on in pieces of about 64 KiB, so that
// the whole text is never held.
using TextSink = std::function<void(std::string_view)>;
void writeRollSvg(const Drawing &drawing, const TextSink &write);
// The sound a page plays: its bytes, handed on as base64 in pieces, go into
// the page's one audio element.
struct RollSound {
  std::string mime;  // "audio/ogg"
  std::function<void(const TextSink &)> base64;
  double seconds = 0;  // its length, for the page's own line
};
// The page: the SVG inline, zoom and scroll, a note's details on hover; with
// a sound, play and pause, a cursor that follows it, a click that seeks,
// and the marks passed. It loads nothing from anywhere.
void writeRollHtml(const Drawing &drawing, const TextSink &write, const RollSound *sound = nullptr);
std::string rollSvg(const Drawing &drawing);
std::string rollHtml(const Drawing &drawing);
// Painted through Cairo; throws std::runtime_error if Cairo fails.
std::vector<uint8_t> rollPng(const Drawing &drawing);

}  // namespace kelvora::host
