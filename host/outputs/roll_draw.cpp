// Lays a roll scene out as a drawing, and writes a drawing as SVG or as an
// HTML page. From the top: title, legend, time axis, the blocks lane, the
// song's commands, loop and repeat marks, the keys, the drums (channel 9)
// on keys of their own, the volume lane, the warnings, a status line.
// Vertical lines run through the keys for bars, block starts and jumps.
//
// The root element carries the scale (data-from, data-px-per-second, ...)
// so that a reader can map every element back to time and key.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "host/io/text.h"
#include "host/outputs/general_midi.h"
#include "host/outputs/roll.h"

namespace kelvora::host {

namespace {

// Computes the position of everything in the picture once, then produces the shapes on demand and
// turns them into text. drawRoll checks the view, builds a Layout and stores a copy of it in the
// drawing's paint function; the draw functions run when that is called, reading positions from the
// Layout and sending shapes through a Painter to a sink. The SVG and HTML writers share
// svgElement, which formats the shapes one by one into a Chunks buffer that is passed on as it
// fills. The page scripts find their way by the class names, data attributes and a few fixed
// heights set here, so these have to change together.
constexpr double kLeft = 72, kRight = 24;
// The scale of an automatic width, before Layout holds that width between 900 and kMostWidth: a
// minute of music asks for 72 + 24 + 2400 = 2496 pixels.
constexpr double kAutoPxPerSecond = 40;
constexpr double kMostWidth = 30000;  // within Cairo's 32767 pixels
constexpr double kLeastWidth = 400;
constexpr uint8_t kDrumChannel = 9;
// drawFooter stops listing here and drawRoll reserves height by the same number, plus one line
// that says how many more there are.
constexpr size_t kMostWarningLines = 40;

// Chosen farthest first in CIE Lab among colours of lightness 30 to 68 (so
// that each stands out on white): every two are at least 40 apart (delta
// E 1976). The drums' channel has the grey.
const Colour kPalette[16] = {
    {0x1f, 0x77, 0xb4}, {0xff, 0x00, 0x00}, {0x00, 0xbb, 0x00}, {0x00, 0x00, 0xff},
    {0xff, 0x33, 0xbb}, {0x99, 0x77, 0x33}, {0x11, 0xbb, 0x99}, {0x99, 0x00, 0x33},
    {0x77, 0x55, 0xdd}, {0x55, 0x44, 0x44}, {0xcc, 0x88, 0xaa}, {0xdd, 0x11, 0xff},
    {0xee, 0x88, 0x00}, {0x00, 0x55, 0x00}, {0x99, 0xaa, 0x00}, {0x88, 0x22, 0x77}};
const Colour kInk{0x22, 0x22, 0x22}, kGrid{0xcc, 0xcc, 0xcc}, kFaint{0xee, 0xee, 0xee},
    kLoop{0xe0, 0x6c, 0x00}, kRepeat{0x7b, 0x1f, 0xa2}, kWarn{0xd0, 0x00, 0x00},
    kBlockBand{0xf2, 0xf4, 0xf8};

// Two decimals without trailing zeros: 12.50 gives 12.5 and 3.00 gives 3. A tiny negative value
// prints as -0.00 and would end as -0, which the last line turns into 0.
std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  std::string s = b;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// From a minute on, minutes and seconds with an empty tenth cut off: 90 gives 1:30 and 90.5 gives
// 1:30.5. Below that, three significant digits: 0.5 gives 0.5 s.
std::string secondsText(double s) {
  char b[32];
  if (s >= 60) {
    int m = static_cast<int>(s / 60);
    std::snprintf(b, sizeof b, "%d:%04.1f", m, s - 60.0 * m);
    std::string t = b;
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    return t;
  }
  std::snprintf(b, sizeof b, "%.3g s", s);
  return b;
}

std::string timeText(uint64_t usec) { return seconds(usec); }

constexpr double kKeyboard = 24;  // the keyboard's width in the margin
// Counts semitones from C, so that 1, 3, 6, 8 and 10 are the sharps: key 61 leaves 1 and is black,
// key 60 leaves 0 and is white.
bool isBlackKey(int key) {
  int n = key % 12;
  return n == 1 || n == 3 || n == 6 || n == 8 || n == 10;
}

const char *kKeyNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
// Key 60 is C4 by this count (60 / 12 - 1), and key 0 is C-1.
std::string keyName(int key) { return kKeyNames[key % 12] + std::to_string(key / 12 - 1); }

Colour mix(Colour c, Colour with, double t) {
  // Moves a towards b by the share t, with 0 leaving a and 1 giving b. uint8_t operands are
  // promoted to int, so b - a may be negative without wrapping.
  auto m = [t](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * t)); };
  return {m(c.r, with.r), m(c.g, with.g), m(c.b, with.b)};
}

// Velocity as shade: soft notes are pale, loud ones the full colour; the
// softest is at most half way to white, so it still shows on it.
Colour noteColour(uint8_t channel, uint8_t velocity) {
  // Velocity 127 gives 0, the pure channel colour; velocity 64 gives about 0.25, a quarter of the
  // way to white; the value does not go above 0.5.
  double pale = 0.5 * (1.0 - velocity / 127.0);
  return mix(kPalette[channel & 15], {0xff, 0xff, 0xff}, pale);
}

// The geometry of one picture, fixed in the constructor and only read afterwards. Lanes are
// stacked by a running y, so a change to one lane's height moves all that stands below it.
// Vertical positions grow downwards, which is why the key functions subtract from the highest key.
class Layout {
 public:
  Layout(const RollScene &scene, const RollView &view) : scene_(scene) {
    double duration = static_cast<double>(scene.durationUsec) / 1e6;
    from_ = view.from;
    // A negative end stands for the end of the render.
    to_ = view.to < 0 ? duration : view.to;
    // A start of 0 is let through even for a render of no length, which the next step widens to
    // one second. A later start must leave something to show.
    if (from_ > 0 && from_ >= duration)
      throw std::invalid_argument("--from " + num(from_) + " is at or past the render's end (" +
                                  num(duration) + " s)");
    if (to_ <= from_) to_ = from_ + 1;  // an empty render still gets a picture
    // A given width is taken as it is, since checkRollView has tested it. An automatic one follows
    // the time shown: 10 s would need 496 pixels and gets 900, and from about 748 s on it stays at
    // 30000.
    width_ = view.width > 0
                 ? view.width
                 : std::clamp(kLeft + kRight + (to_ - from_) * kAutoPxPerSecond, 900.0, kMostWidth);
    // The scale follows from the width, not the other way round: 10 s in 900 pixels come to 804 /
    // 10 = 80.4 pixels a second.
    pxPerSecond_ = (width_ - kLeft - kRight) / (to_ - from_);

    // Each range starts inverted, so that the first note sets both ends and a range still inverted
    // after the loop means no note at all. Drums are kept apart because their keys name
    // instruments, not pitches.
    int lo = 127, hi = 0, dlo = 127, dhi = 0;
    for (const RollNote &n : scene.notes) {
      if (n.channel == kDrumChannel) {
        dlo = std::min<int>(dlo, n.key);
        dhi = std::max<int>(dhi, n.key);
      } else {
        lo = std::min<int>(lo, n.key);
        hi = std::max<int>(hi, n.key);
      }
    }
    // No melodic notes: show the octave from C4 to C5 rather than an inverted range.
    if (lo > hi) lo = 60, hi = 72;
    // Two spare keys above and below the notes, kept within MIDI's 0 to 127.
    keyLow_ = std::max(0, lo - 2);
    keyHigh_ = std::min(127, hi + 2);
    hasDrums_ = dlo <= dhi;
    // The range 0 to -1 has no rows, so loops over the drum keys do nothing without drums.
    drumLow_ = hasDrums_ ? dlo : 0;
    drumHigh_ = hasDrums_ ? dhi : -1;
    // Whole pixels that aim at 480 for all keys, from 3 to 8 each. 17 keys would get 28 and are
    // held to 8; 69 keys get 6; all 128 get 3, for 384 pixels.
    row_ = std::clamp(std::floor(480.0 / (keyHigh_ - keyLow_ + 1)), 3.0, 8.0);
    // The upper bound is the melodic row height. That is at least 3, so the bounds given to clamp
    // cannot cross.
    drumRow_ =
        hasDrums_ ? std::clamp(std::floor(200.0 / (drumHigh_ - drumLow_ + 1)), 3.0, row_) : row_;

    // Lanes with nothing to show take no room: the blocks of a render of
    // one block, the song's commands and the marks when there are none.
    double y = 72;
    hasBlocks_ = scene.blocks.size() > 1 || scene.options.target == RenderTarget::Song;
    blocksTop_ = y;
    if (hasBlocks_) y += 19;
    hasSong_ = !scene.commands.empty();
    songTop_ = y;
    if (hasSong_) y += 35;
    hasMarks_ = !scene.marks.empty();
    marksTop_ = y;
    if (hasMarks_) y += 34;
    // The gap above the keys holds the bar labels, which stand 3 pixels above keyTop_.
    keyTop_ = y + 22;
    drumTop_ = keyTop_ + (keyHigh_ - keyLow_ + 1) * row_ + 12;
    // Without drums the volume lane takes the place the drums would have had.
    volumeTop_ = drumTop_ + (hasDrums_ ? (drumHigh_ - drumLow_ + 1) * drumRow_ + 12 : 0);
    volumeHeight_ = 80;
    // The front curve sets the lane's full scale, which is at least 128, so the scene must hold at
    // least one curve. Higher values on other curves are cut off at the top by volumeY.
    for (const RollPoint &p : scene.curves.front().points)
      volumeFull_ = std::max(volumeFull_, p.value);
    warningsTop_ = volumeTop_ + volumeHeight_ + 22;
  }

  // Does not clamp: a time before the view gives an x left of kLeft. Callers either test visible()
  // first or clamp to kLeft and right() themselves.
  double x(uint64_t usec) const {
    return kLeft + (static_cast<double>(usec) / 1e6 - from_) * pxPerSecond_;
  }
  // Both ends count as visible, so a mark exactly at the end of the render is still drawn.
  bool visible(uint64_t usec) const {
    double s = static_cast<double>(usec) / 1e6;
    return s >= from_ && s <= to_;
  }
  double right() const { return width_ - kRight; }
  double keyY(int key) const { return keyTop_ + (keyHigh_ - key) * row_; }
  double drumY(int key) const { return drumTop_ + (drumHigh_ - key) * drumRow_; }
  double rowOf(const RollNote &n) const { return n.channel == kDrumChannel ? drumRow_ : row_; }
  double noteY(const RollNote &n) const {
    return n.channel == kDrumChannel ? drumY(n.key) : keyY(n.key);
  }
  // Twelve pixels above the volume lane is the bottom of the lowest key area, drums or not, so the
  // vertical lines that end here cross both.
  double keysBottom() const { return volumeTop_ - 12; }
  // Zero lies at the bottom and volumeFull_ at the top. With a full scale of 256, the value 128
  // stands 40 pixels up in the 80-pixel lane.
  double volumeY(int v) const {
    return volumeTop_ + volumeHeight_ - volumeHeight_ * std::min(v, volumeFull_) / volumeFull_;
  }

  // A reference, and drawRoll copies this object into the drawing: the scene has to outlive any
  // painting of that drawing.
  const RollScene &scene_;
  double from_ = 0, to_ = 0, width_ = 0, pxPerSecond_ = 0;
  int keyLow_ = 0, keyHigh_ = 0, drumLow_ = 0, drumHigh_ = -1;
  bool hasDrums_ = false, hasBlocks_ = false, hasSong_ = false, hasMarks_ = false;
  double blocksTop_ = 0, songTop_ = 0, marksTop_ = 0;
  double row_ = 4, drumRow_ = 4;
  double keyTop_ = 0, drumTop_ = 0, volumeTop_ = 0, volumeHeight_ = 0, warningsTop_ = 0;
  int volumeFull_ = 128;
};

class Painter {
 public:
  // Each shape goes to out once the next one is begun (or at the end):
  // until then the caller may still complete it.
  explicit Painter(const ShapeSink &out) : out_(out) {}
  // The last shape is still pending when the drawing ends and goes out here.
  ~Painter() { flush(); }
  Painter(const Painter &) = delete;
  Painter &operator=(const Painter &) = delete;
  void flush() {
    if (pending_) out_(shape_);
    pending_ = false;
  }
  Shape &rect(double x, double y, double w, double h, Colour c, const std::string &cls = {}) {
    Shape s;
    s.kind = Shape::Rect;
    s.x = x, s.y = y, s.w = w, s.h = h, s.colour = c, s.cls = cls;
    return add(std::move(s));
  }
  Shape &line(double x1, double y1, double x2, double y2, Colour c, double width = 1,
              const std::string &cls = {}) {
    Shape s;
    s.kind = Shape::Line;
    // A line is stored as a start and an extent, which may be negative; writeShape adds them up
    // again to get the end point.
    s.x = x1, s.y = y1, s.w = x2 - x1, s.h = y2 - y1, s.colour = c, s.stroke = width, s.cls = cls;
    return add(std::move(s));
  }
  Shape &text(double x, double y, const std::string &t, double size = 11, Colour c = kInk,
              int anchor = 0, const std::string &cls = {}) {
    Shape s;
    s.kind = Shape::Text;
    s.x = x, s.y = y, s.text = t, s.size = size, s.colour = c, s.anchor = anchor, s.cls = cls;
    return add(std::move(s));
  }
  Shape &polyline(std::vector<std::pair<double, double>> points, Colour c, double width,
                  const std::string &cls = {}) {
    Shape s;
    s.kind = Shape::Polyline;
    s.points = std::move(points), s.colour = c, s.stroke = width, s.cls = cls;
    return add(std::move(s));
  }

 private:
  // Passes on the shape before, then keeps the new one and returns a reference to it. There is a
  // single slot, so that reference means another shape once the next one is begun: set colour,
  // data and title before that.
  Shape &add(Shape s) {
    flush();
    shape_ = std::move(s);
    pending_ = true;
    return shape_;
  }
  // Kept by reference, so the sink must outlive the painter.
  const ShapeSink &out_;
  Shape shape_;
  bool pending_ = false;
};

// The smallest round step whose lines stand at least 70 pixels apart, so that axis labels do not
// run into each other. At 40 pixels a second 1 s gives 40 and is too narrow; 2 s gives 80 and is
// taken.
double gridStep(double pxPerSecond) {
  for (double s : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0})
    if (s * pxPerSecond >= 70) return s;
  return 1200;
}

std::string titleOf(const RollScene &sc) {
  std::string what = (sc.options.target == RenderTarget::Song ? "song " : "block ") +
                     std::to_string(sc.options.index);
  // One remark at most, the first that applies: a partial render is called so even if it was also
  // cut, and one that neither was cut nor ended by itself is called stopped.
  return (sc.title.empty() ? "" : printable(sc.title, 200) + ": ") + what + ", " +
         timeText(sc.durationUsec) +
         (sc.partial ? " (rendered so far)"
          : sc.cut   ? " (cut)"
          : sc.ended ? ""
                     : " (stopped)");
}

void drawKeyboard(Painter &p, const Layout &l) {
  // Keys: a keyboard in the margin, every C named, a pale band on every C
  // across the roll.
  double keysHeight = (l.keyHigh_ - l.keyLow_ + 1) * l.row_;
  // A grey ground for the keyboard; it shows through as the lines between keys, as the white keys
  // are drawn a pixel short of it.
  p.rect(kLeft - kKeyboard, l.keyTop_, kKeyboard, keysHeight, kGrid, "keyboard");
  for (int k = l.keyLow_; k <= l.keyHigh_; ++k) {
    bool black = isBlackKey(k);
    double w = black ? kKeyboard * 0.6 : kKeyboard - 1;
    // One pixel is left between rows, except at the smallest height, where it would take a third
    // of the row.
    double h = l.row_ > 3 ? l.row_ - 1 : l.row_;
    // A black key lies over the white ones beside it.
    if (black) p.rect(kLeft - kKeyboard, l.keyY(k), kKeyboard - 1, h, {0xff, 0xff, 0xff});
    Shape &key = p.rect(kLeft - kKeyboard, l.keyY(k), w, black ? l.row_ : h,
                        black ? Colour{0x22, 0x22, 0x22} : Colour{0xff, 0xff, 0xff}, "key");
    key.data = {{"key", std::to_string(k)}, {"black", black ? "1" : "0"}};
    if (k % 12 == 0) {
      // A key number divisible by 12 is a C. The band comes before the notes, so they lie over it.
      p.rect(kLeft, l.keyY(k), l.right() - kLeft, l.row_, kFaint);
      p.line(kLeft - kKeyboard, l.keyY(k) + l.row_, kLeft, l.keyY(k) + l.row_, kGrid, 0.5);
      p.text(kLeft - kKeyboard - 2, l.keyY(k) + l.row_, keyName(k), 8, kInk, 2, "key-name").data = {
          {"key", std::to_string(k)}};
    }
  }
  // The drum keys played, by name, as many as the rows leave room for.
  std::vector<bool> played(128);
  // The key indexes a table of 128, so notes must hold MIDI keys, 0 to 127.
  for (const RollNote &n : l.scene_.notes)
    if (n.channel == kDrumChannel) played[n.key] = true;
  // Far above the picture, so that the first name always passes the distance test.
  double lastY = -1e9;
  for (int k = l.drumHigh_; l.hasDrums_ && k >= l.drumLow_; --k) {
    double y = l.drumY(k) + l.drumRow_;
    // Names go from the highest key downwards, and one less than 8 pixels below the last written
    // is left out. With rows of 3 pixels that leaves at most every third row named.
    if (!played[static_cast<size_t>(k)] || y - lastY < 8) continue;
    const char *name = drumName(static_cast<uint8_t>(k));
    p.text(kLeft - 3, y, name != nullptr ? name : std::to_string(k), 7.5, kInk, 2, "drum-name")
        .data = {{"key", std::to_string(k)}};
    lastY = y;
  }
}

void drawFrame(Painter &p, const Layout &l) {
  p.text(8, 18, titleOf(l.scene_), 14, kInk).bold = true;
  // Lane names in the left margin.
  if (l.hasBlocks_) p.text(6, l.blocksTop_ + 10, "blocks", 10, kInk, 0, "lane");
  if (l.hasSong_) p.text(6, l.songTop_ + 13, "song", 10, kInk, 0, "lane");
  if (l.hasMarks_) p.text(6, l.marksTop_ + 20, "loops", 10, kInk, 0, "lane");
  p.text(6, l.volumeTop_ + 12, "volume", 10, kInk, 0, "lane");
  if (l.hasDrums_) p.text(6, l.drumTop_ - 3, "drums", 10, kInk, 0, "lane");

  // The seconds grid and the axis.
  double step = gridStep(l.pxPerSecond_);
  // Starts at the first multiple of the step inside the view: from 3 with a step of 2 begins at 4.
  // The small allowance keeps the last line when repeated adding has drifted just past the end.
  for (double s = std::ceil(l.from_ / step) * step; s <= l.to_ + 1e-9; s += step) {
    double x = kLeft + (s - l.from_) * l.pxPerSecond_;
    p.line(x, 60, x, l.keysBottom(), kFaint, 1, "second");
    // The page script cuts its fixed ruler from the heights 52 to 70 and picks the texts of class
    // axis, so moving these labels means changing the script as well.
    p.text(x + 2, 64, secondsText(s), 10, kInk, 0, "axis");
  }
  p.line(kLeft, 68, l.right(), 68, kInk, 1);

  drawKeyboard(p, l);
  // Outlines come after the keyboard and its bands, which would otherwise paint over them.
  auto box = [&](double top, double bottom) {
    Shape &r = p.rect(kLeft, top, l.right() - kLeft, bottom - top, kGrid);
    r.fill = false;
  };
  box(l.keyTop_, l.keyY(l.keyLow_) + l.row_);
  if (l.hasDrums_) box(l.drumTop_, l.drumY(l.drumLow_) + l.drumRow_);
  box(l.volumeTop_, l.volumeTop_ + l.volumeHeight_);
  // 128 is unity, the level at which volume is neither raised nor lowered. The line falls on the
  // top edge unless the front curve goes higher.
  p.line(kLeft, l.volumeY(128), l.right(), l.volumeY(128), kGrid, 1).dashed = true;
  p.text(kLeft - 4, l.volumeY(128) + 4, "128", 9, kInk, 2);
  p.text(kLeft - 4, l.volumeY(0), "0", 9, kInk, 2);
}

// A bar label's width in pixels at 8 px: digits, and the jump sign.
double barLabelWidth(const std::string &label) { return 5.0 * static_cast<double>(label.size()); }

void drawBars(Painter &p, const Layout &l) {
  // Labels from left to right, none within the one before it (and a gap);
  // a bar where a jump landed wins the place over the one before it, so
  // that after a jump the ruler reads the bar the music goes on with.
  struct Label {
    double x;
    std::string text;
    bool landed;
  };
  // Labels are gathered first and painted after the loop, because a later bar may still remove an
  // earlier label. The bars must be in time order for the last entry to be the nearest one.
  std::vector<Label> labels;
  for (const RollBar &b : l.scene_.bars) {
    if (!l.visible(b.usec)) continue;
    double x = l.x(b.usec);
    // The line is drawn whether or not the bar gets a label.
    Shape &s = p.line(x, l.keyTop_, x, l.keysBottom(), kGrid, 1, "bar");
    s.data = {{"number", std::to_string(b.number)}, {"usec", std::to_string(b.usec)}};
    if (b.landed) s.data.emplace_back("landed", "1");
    Label next{x + 2, (b.landed ? "\u21b6" : "") + std::to_string(b.number), b.landed};
    // A landed bar removes ordinary labels it would run into, as many as needed; an ordinary bar
    // removes none, and a landed one is not removed by another. With 12 at x 100, the place is
    // taken up to 114: an ordinary bar at 110 goes without a label, a landed one replaces the 12.
    while (!labels.empty() && next.x < labels.back().x + barLabelWidth(labels.back().text) + 4) {
      if (!next.landed || labels.back().landed) break;
      labels.pop_back();
    }
    // Tested again, since the loop may have stopped at a label that stays.
    if (labels.empty() || next.x >= labels.back().x + barLabelWidth(labels.back().text) + 4)
      labels.push_back(std::move(next));
  }
  // The jump sign takes three bytes in UTF-8, which substr(3) strips to leave the number for the
  // title.
  for (const Label &t : labels)
    p.text(t.x, l.keyTop_ - 3, t.text, 8, {0x88, 0x88, 0x88}, 0, "bar-label").title =
        t.landed ? "bar " + t.text.substr(3) + ", where a jump back landed" : "bar " + t.text;
}

void drawBlocks(Painter &p, const Layout &l) {
  const auto &blocks = l.scene_.blocks;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // A block lasts until the next one starts, and the last until the render's end, so blocks must
    // be in time order.
    uint64_t end = i + 1 < blocks.size() ? blocks[i + 1].usec : l.scene_.durationUsec;
    // A block that began before the view still gets its band, clipped to the edge. Its line and
    // label are left out further down, as its start is not in the picture.
    double x0 = std::max(kLeft, l.x(blocks[i].usec)), x1 = std::min(l.right(), l.x(end));
    if (x1 < kLeft || x0 > l.right()) continue;
    // Every second block has a band, so that neighbours can be told apart.
    if (i % 2 == 0 && l.hasBlocks_) p.rect(x0, l.blocksTop_, x1 - x0, 16, kBlockBand);
    if (!l.visible(blocks[i].usec)) continue;
    double x = l.x(blocks[i].usec);
    Shape &s = p.line(x, l.blocksTop_, x, l.keysBottom(), kInk, 1.5, "block");
    s.data = {{"index", std::to_string(blocks[i].index)}, {"usec", std::to_string(blocks[i].usec)}};
    s.title = "block " + std::to_string(blocks[i].index) + " from " + timeText(blocks[i].usec);
    if (l.hasBlocks_)
      p.text(x + 3, l.blocksTop_ + 12, "block " + std::to_string(blocks[i].index), 11, kInk).bold =
          true;
  }
}

void drawCommands(Painter &p, const Layout &l) {
  // Commands of one call stand at one time: one label each call.
  std::vector<std::pair<uint64_t, std::string>> groups;
  // Commands with equal times are joined if they follow one another in the list. The length is
  // tested before adding, so a label may pass 200 characters by one command.
  for (const RollCommand &c : l.scene_.commands) {
    if (!l.visible(c.usec)) continue;
    if (!groups.empty() && groups.back().first == c.usec) {
      // A call that runs a long stretch of the song says how much.
      if (groups.back().second.size() < 200) groups.back().second += "; " + l.scene_.commandText(c);
    } else {
      groups.emplace_back(c.usec, l.scene_.commandText(c));
    }
  }
  // Counts the labels drawn, to alternate between two heights, 11 and 25 pixels below the lane's
  // top, so that close labels are less likely to overlap.
  size_t next = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!l.visible(groups[g].first)) continue;
    double x = l.x(groups[g].first);
    double y = l.songTop_ + 11 + 14 * static_cast<double>(next++ % 2);
    p.line(x, l.songTop_, x, y + 2, kInk, 1);
    Shape &t = p.text(x + 3, y, groups[g].second, 10, kInk, 0, "commands");
    t.data = {{"usec", std::to_string(groups[g].first)}};
    t.title = timeText(groups[g].first) + ": " + groups[g].second;
  }
  // The labels above may leave commands out; here each visible command has an element of its own,
  // with its offset and full text.
  for (const RollCommand &c : l.scene_.commands) {
    if (!l.visible(c.usec)) continue;
    // One invisible element per command, for readers of the file.
    Shape &s = p.rect(l.x(c.usec), l.songTop_, 0, 0, kInk, "command");
    s.fill = false;
    s.stroke = 0;
    s.data = {{"usec", std::to_string(c.usec)},
              {"offset", std::to_string(c.offset)},
              {"text", l.scene_.commandText(c)}};
  }
}

// The mark's label in the picture; the whole text is its hover title.
std::string shortLabel(const RollMark &m) {
  // A count of 0 means without end and is shown as the infinity sign.
  std::string n = m.count == 0 ? "\u221e" : std::to_string(m.count);
  switch (m.kind) {
    case RollMarkKind::LoopRepeat:
      return "\u21b6 loop " + std::to_string(m.id) + ": " + std::to_string(m.repeat) + "/" + n;
    case RollMarkKind::LoopLetGo:
      return "\u2192 loop " + std::to_string(m.id) + " let go";
    case RollMarkKind::SongRepeat:
      return "\u21b6 repeat " + std::to_string(m.repeat) + "/" + n;
    case RollMarkKind::SongLetGo:
      // Leaves the switch for the return below it, which also gives the compiler a value on every
      // path.
      break;
  }
  return "\u2192 repeat let go";
}

void drawMarks(Painter &p, const Layout &l) {
  int lane = 0;
  for (const RollMark &m : l.scene_.marks) {
    if (!l.visible(m.usec)) continue;
    bool loop = m.kind == RollMarkKind::LoopRepeat || m.kind == RollMarkKind::LoopLetGo;
    bool jump = m.kind == RollMarkKind::LoopRepeat || m.kind == RollMarkKind::SongRepeat;
    Colour c = loop ? kLoop : kRepeat;
    double x = l.x(m.usec);
    // Labels take turns on three heights, 13 pixels apart, in the order of the visible marks; the
    // fourth is back on the first.
    double y = l.marksTop_ + 8 + 13 * (lane++ % 3);
    // The players' scripts collect the marks by these class names and read data-usec from them, so
    // a renamed class would go unannounced during playback.
    const char *cls = m.kind == RollMarkKind::LoopRepeat   ? "loop"
                      : m.kind == RollMarkKind::LoopLetGo  ? "loop-let-go"
                      : m.kind == RollMarkKind::SongRepeat ? "repeat"
                                                           : "repeat-let-go";
    // Jumps are solid and thicker; a loop or repeat that is let go, where the music just goes on,
    // is dashed.
    Shape &s = p.line(x, y - 8, x, l.keysBottom(), c, jump ? 1.5 : 1, cls);
    s.dashed = !jump;
    s.data = {{"usec", std::to_string(m.usec)},     {"id", std::to_string(m.id)},
              {"count", std::to_string(m.count)},   {"repeat", std::to_string(m.repeat)},
              {"target", std::to_string(m.target)}, {"block", std::to_string(m.block)}};
    std::string title = timeText(m.usec) + ": " + markLabel(m);
    s.title = title;  // s is not used past the next shape: the list may move
    // The pass that ends here, as a bracket back to where it began.
    if (jump && m.passUsec < m.usec) {
      // A pass that began before the view has its bracket cut at the left edge.
      double x0 = std::max(kLeft, l.x(m.passUsec));
      p.line(x0, y + 3, x, y + 3, c, 2, "pass");
      p.line(x0, y, x0, y + 6, c, 1);
    }
    p.text(x - 3, y, shortLabel(m), 9, c, 2, "mark-label").title = title;
  }
}

// One note, and its outline and number when the loop lint warned of it.
void paintNote(Painter &p, const Layout &l, const RollNote &n) {
  // The same gap between rows as on the keyboard, so that notes line up with their keys.
  double h = l.rowOf(n) > 3 ? l.rowOf(n) - 1 : l.rowOf(n);
  // Clipped to the view on both sides. A note of no length, or one that just touches the edge,
  // still gets a pixel of width and can be hovered.
  double x0 = std::max(kLeft, l.x(n.onUsec)), x1 = std::min(l.right(), l.x(n.offUsec));
  double w = std::max(1.0, x1 - x0);
  Shape &r = p.rect(x0, l.noteY(n), w, h, noteColour(n.channel, n.velocity), "note");
  // Times are the note's own, not the clipped ones, so a reader of the file gets the full length
  // even from a partial view.
  r.data = {{"port", std::to_string(n.port)},  {"ch", std::to_string(n.channel)},
            {"key", std::to_string(n.key)},    {"vel", std::to_string(n.velocity)},
            {"on", std::to_string(n.onUsec)},  {"off", std::to_string(n.offUsec)},
            {"block", std::to_string(n.block)}};
  const char *drum = n.channel == kDrumChannel ? drumName(n.key) : nullptr;
  r.title = (n.channel == kDrumChannel ? "drum " : "") + (drum != nullptr ? drum : keyName(n.key)) +
            " (key " + std::to_string(n.key) + "), ch " + std::to_string(n.channel) +
            (n.port != 0 ? " port " + std::to_string(n.port) : "") + ", velocity " +
            std::to_string(n.velocity) + ", " + timeText(n.onUsec) + " - " + timeText(n.offUsec) +
            (n.open ? " (still sounding at the end)" : "") +
            (n.block >= 0 ? ", block " + std::to_string(n.block) : "");
  // A negative index means that no warning concerns the note.
  if (n.warning < 0) return;
  // The warning by its number: its text is listed once, below.
  std::string number = "!" + std::to_string(n.warning + 1);
  // The data keeps the index from 0, the text shows it from 1: index 0 is written as !1. This and
  // the title must be set before the outline is begun, as r then no longer means the note.
  r.data.emplace_back("warning", std::to_string(n.warning));
  r.title += "; loop lint " + number;
  Shape &o = p.rect(x0 - 1, l.noteY(n) - 1, w + 2, h + 2, kWarn);
  o.fill = false;
  o.stroke = 1.5;
  p.text(x0, l.noteY(n) - 2, number, 9, kWarn).bold = true;
}

void drawNotes(Painter &p, const Layout &l) {
  for (const RollNote &n : l.scene_.notes) {
    // Tests for overlap rather than for the start, so a note held into the view is drawn from the
    // left edge on.
    double s = static_cast<double>(n.onUsec) / 1e6, e = static_cast<double>(n.offUsec) / 1e6;
    if (e >= l.from_ && s <= l.to_) paintNote(p, l, n);
  }
}

// Each warning's number at the first jump it was seen at.
void drawWarningMarks(Painter &p, const Layout &l) {
  const auto &warnings = l.scene_.warnings;
  // Numbers follow the order of the scene's list, the same as on notes and in the footer. The
  // footer spells out only the first 40; a later one has its text in the title here.
  for (size_t w = 0; w < warnings.size(); ++w) {
    const RollWarning &rw = warnings[w];
    if (!l.visible(rw.usec)) continue;
    Shape &mark = p.text(l.x(rw.usec) + 2, l.keyTop_ + 10, "!" + std::to_string(w + 1), 10, kWarn,
                         0, "warning");
    mark.bold = true;
    mark.data = {{"usec", std::to_string(rw.usec)},
                 {"note", std::to_string(rw.note)},
                 {"count", std::to_string(rw.count)}};
    mark.title = printable(rw.text, 400);
  }
}

// A step curve: each value holds until the next point, the last to the end.
std::vector<std::pair<double, double>> stepPoints(const Layout &l, const RollCurve &c) {
  std::vector<std::pair<double, double>> out;
  // The curve is worked out in whole microseconds and ends with the render, even when the view
  // runs on past it.
  uint64_t from = static_cast<uint64_t>(std::llround(l.from_ * 1e6));
  uint64_t to =
      std::min<uint64_t>(static_cast<uint64_t>(std::llround(l.to_ * 1e6)), l.scene_.durationUsec);
  for (size_t i = 0; i < c.points.size(); ++i) {
    // A point before the view is moved to its left edge, so that the value in force there is
    // shown. Points at 0 s (100) and 5 s (60), seen from 2 to 10 s, give 2 s and 5 s at 100, then
    // 5 s and 10 s at 60; the shared x makes the upright step.
    uint64_t start = std::max(c.points[i].usec, from);
    uint64_t end = i + 1 < c.points.size() ? c.points[i + 1].usec : to;
    end = std::min(end, to);
    // Drops values that ended before the view or begin after it.
    if (end < start || start > to) continue;
    double y = l.volumeY(c.points[i].value);
    out.emplace_back(l.x(start), y);
    out.emplace_back(l.x(end), y);
  }
  return out;
}

void drawCurves(Painter &p, const Layout &l) {
  const auto &curves = l.scene_.curves;
  // Runs backwards, so that the front curve is painted last and lies over the others. The test
  // comes before the decrement because an unsigned index cannot go below zero.
  for (size_t i = curves.size(); i-- > 0;) {
    const RollCurve &c = curves[i];
    // A negative channel marks the master curve, which gets the ink colour and a thicker line.
    bool master = c.channel < 0;
    auto points = stepPoints(l, c);
    if (points.empty()) continue;
    Shape &s = p.polyline(std::move(points), master ? kInk : kPalette[c.channel & 15],
                          master ? 2.0 : 1.0, "curve");
    // The whole curve as time:value pairs, including points outside the view, which the drawn line
    // leaves out.
    std::string values;
    for (const RollPoint &pt : c.points)
      values +=
          (values.empty() ? "" : " ") + std::to_string(pt.usec) + ":" + std::to_string(pt.value);
    s.data = {{"channel", std::to_string(c.channel)},
              {"port", std::to_string(c.port)},
              {"values", values}};
    s.title = master ? "master volume scale (song volume and fades; 128 = unity)"
                     : "ch " + std::to_string(c.channel) + " volume as sent (controller 7)";
  }
}

// Channels on the second line; what the marks mean beside the title.
void drawLegend(Painter &p, const Layout &l, double titleWidth) {
  const RollScene &sc = l.scene_;
  // One bit for each channel that has a note; a channel that was only sent programs does not
  // appear.
  uint32_t used = 0;
  for (const RollNote &n : sc.notes) used |= 1u << n.channel;
  double x = kLeft, y = 40;
  // Draws at x and y and moves x on past an estimated text width. Both are captured by reference,
  // so setting them below starts the second row of swatches.
  auto swatch = [&](Colour c, const std::string &label) {
    p.rect(x, y - 8, 10, 8, c, "legend");
    p.text(x + 13, y, label, 10, kInk, 0, "legend");
    x += 13 + 5.6 * static_cast<double>(label.size()) + 12;
  };
  for (uint8_t ch = 0; ch < 16; ++ch) {
    if ((used & (1u << ch)) == 0) continue;
    // The channel's instrument, from the programs it was sent.
    std::string label = ch == kDrumChannel ? "ch 9 (drums)" : "ch " + std::to_string(ch);
    const std::vector<uint8_t> &programs = sc.programs[ch];
    // Two instruments are named and the rest counted: five programs end in +3. The drums' channel
    // keeps its fixed label.
    for (size_t i = 0; i < programs.size() && ch != kDrumChannel; ++i) {
      if (i == 2) {
        label += " +" + std::to_string(programs.size() - 2);
        break;
      }
      label += (i == 0 ? ": " : ", ") + std::string(instrumentName(programs[i]));
    }
    swatch(kPalette[ch], label);
  }
  // The palest shade in use, shown in the first channel's colour: velocity 1.
  swatch(noteColour(0, 1), "soft = pale, loud = full");
  // Right of the title, or 500 pixels from the right edge when that is further on, so a long title
  // is not written over.
  x = std::max(titleWidth + 24, l.right() - 500);
  y = 18;
  swatch(kLoop, "loop jump / let go");
  swatch(kRepeat, "song repeat");
  swatch(kInk, "block start, master volume");
  swatch(kWarn, "!n loop lint");
}

void drawFooter(Painter &p, const Layout &l) {
  const RollScene &sc = l.scene_;
  double y = l.warningsTop_;
  const auto &ws = sc.warnings;
  // y moves on 13 pixels a line here and in the steps below, the figure drawRoll uses for the
  // picture's height.
  for (size_t i = 0; i < ws.size() && i < kMostWarningLines; ++i, y += 13) {
    // A line of the lint may name many notes: the picture keeps its start.
    std::string count = ws[i].count == 1 ? "" : " (" + std::to_string(ws[i].count) + " notes)";
    p.text(kLeft, y, "!" + std::to_string(i + 1) + "  " + printable(ws[i].text, 240) + count, 10,
           kWarn, 0, "warning-text")
        .data = {{"count", std::to_string(ws[i].count)}};
  }
  // With 45 warnings, 40 are listed and this line says 5 more.
  if (ws.size() > kMostWarningLines) {
    p.text(kLeft, y, "... and " + std::to_string(ws.size() - kMostWarningLines) + " more warnings",
           10, kWarn);
    y += 13;
  }
  if (!sc.leftOut.empty()) {
    p.text(kLeft, y, sc.leftOut, 10, kWarn, 0, "left-out");
    y += 13;
  }
  std::string status = "rendered at " + std::to_string(sc.options.intervalUsec) +
                       " us a tick, loops " + std::to_string(sc.options.loops);
  // Limits appear when they were set; zero means none was asked for.
  if (sc.options.maxSeconds > 0) status += ", cut at " + num(sc.options.maxSeconds) + " s";
  if (sc.options.fadeOutSeconds > 0)
    status += ", fade-out " + num(sc.options.fadeOutSeconds) + " s";
  status += "; " + std::to_string(sc.notes.size()) + " notes";
  if (!sc.failure.empty()) status += "; " + sc.failure;
  p.text(kLeft, y + 6, status, 10, {0x66, 0x66, 0x66});
}

}  // namespace

void checkRollView(const RollView &v) {
  // Zero asks for the automatic width. The range is tested as not inside rather than as outside,
  // because a NaN fails every comparison and is so refused as well; the test of from works the
  // same way.
  if (v.width != 0 && !(v.width >= kLeastWidth && v.width <= kMostWidth))
    throw std::invalid_argument("--width must be " + num(kLeastWidth) + " to " + num(kMostWidth) +
                                " pixels");
  if (!(v.from >= 0)) throw std::invalid_argument("--from must be 0 or more seconds");
  // A negative end is not compared, as it stands for the render's end.
  if (v.to >= 0 && !(v.to > v.from)) throw std::invalid_argument("--to must be after --from");
}

// Lays the picture out but paints nothing yet. The result refers to the scene, which must stay
// alive and unchanged until the drawing has been written for the last time.
Drawing drawRoll(const RollScene &scene, const RollView &view) {
  checkRollView(view);
  Layout l(scene, view);
  // One more than the listed warnings at most, for the line that counts the rest. This must agree
  // with drawFooter, or the status line falls outside the picture or leaves a gap.
  double shownLines = static_cast<double>(std::min(scene.warnings.size(), kMostWarningLines + 1)) +
                      (scene.leftOut.empty() ? 0 : 1);
  Drawing d;
  d.width = l.width_;
  d.height = l.warningsTop_ + 13 * shownLines + 14;
  d.title = (scene.title.empty() ? "" : scene.title + " - ") + "kelvora roll";
  // The scale, written out as data attributes. Pixels per second keep six decimals where the rest
  // have two: an error of 0.005 would grow to more than 3 pixels over 700 seconds.
  d.data = {{"from", num(l.from_)},
            {"to", num(l.to_)},
            {"left", num(kLeft)},
            {"px-per-second", std::to_string(l.pxPerSecond_)},
            {"key-top", num(l.keyTop_)},
            {"key-high", std::to_string(l.keyHigh_)},
            {"key-low", std::to_string(l.keyLow_)},
            {"row", num(l.row_)},
            {"drum-row", num(l.drumRow_)},
            {"drum-top", num(l.drumTop_)},
            {"drum-high", std::to_string(l.drumHigh_)},
            {"drum-low", std::to_string(l.drumLow_)},
            {"volume-top", num(l.volumeTop_)},
            {"volume-height", num(l.volumeHeight_)},
            {"volume-full", std::to_string(l.volumeFull_)},
            {"duration-usec", std::to_string(scene.durationUsec)}};
  // Painted as it is written: the drawing holds no shape, whatever the music.
  d.paint = [l](const ShapeSink &out) {
    // The order is the stacking: what comes later lies over what came before, so notes cover bars
    // and curves, and the loop marks cover the notes.
    Painter p(out);
    drawFrame(p, l);
    // 8.6 pixels a character estimates the title's width at its size of 14, as text is not
    // measured here.
    drawLegend(p, l, 8.6 * static_cast<double>(titleOf(l.scene_).size()));
    drawBars(p, l);
    drawBlocks(p, l);
    drawCommands(p, l);
    drawCurves(p, l);
    drawNotes(p, l);
    drawWarningMarks(p, l);
    drawMarks(p, l);
    drawFooter(p, l);
  };
  return d;
}

namespace {

// Every text of the picture by one rule; the bounds are where texts are made.
std::string escape(const std::string &s) { return xmlText(s, SIZE_MAX); }

std::string hexColour(Colour c) {
  // Exactly the hash sign, six digits and the closing zero.
  char b[8];
  std::snprintf(b, sizeof b, "#%02x%02x%02x", c.r, c.g, c.b);
  return b;
}

void attributes(std::string &o, const std::vector<std::pair<std::string, std::string>> &data) {
  // The values are escaped, the names are not: they have to be plain attribute names.
  for (const auto &[k, v] : data) o += " data-" + k + "=\"" + escape(v) + "\"";
}

void writeShape(std::string &o, const Shape &s) {
  std::string head;
  std::string paint;
  // A filled rectangle or a text is painted with its colour; lines, polylines and outlines use it
  // as the stroke and leave the inside empty.
  if ((s.kind == Shape::Rect && s.fill) || s.kind == Shape::Text)
    paint = " fill=\"" + hexColour(s.colour) + "\"";
  else
    paint = " fill=\"none\" stroke=\"" + hexColour(s.colour) + "\" stroke-width=\"" +
            num(s.stroke) + "\"" + (s.dashed ? " stroke-dasharray=\"4 3\"" : "");
  if (s.opacity < 1) paint += " opacity=\"" + num(s.opacity) + "\"";
  switch (s.kind) {
    case Shape::Rect:
      head = "<rect x=\"" + num(s.x) + "\" y=\"" + num(s.y) + "\" width=\"" + num(s.w) +
             "\" height=\"" + num(s.h) + "\"";
      break;
    case Shape::Line:
      head = "<line x1=\"" + num(s.x) + "\" y1=\"" + num(s.y) + "\" x2=\"" + num(s.x + s.w) +
             "\" y2=\"" + num(s.y + s.h) + "\"";
      break;
    case Shape::Polyline: {
      head = "<polyline points=\"";
      for (size_t i = 0; i < s.points.size(); ++i)
        head += (i ? " " : "") + num(s.points[i].first) + "," + num(s.points[i].second);
      head += "\"";
      break;
    }
    case Shape::Text:
      head =
          "<text x=\"" + num(s.x) + "\" y=\"" + num(s.y) + "\" font-size=\"" + num(s.size) + "\"";
      if (s.anchor == 1) head += " text-anchor=\"middle\"";
      if (s.anchor == 2) head += " text-anchor=\"end\"";
      if (s.bold) head += " font-weight=\"bold\"";
      break;
  }
  o += head;
  // Written without escaping, so class names must be plain words, as the ones given by the draw
  // functions are.
  if (!s.cls.empty()) o += " class=\"" + s.cls + "\"";
  o += paint;
  attributes(o, s.data);
  const char *tag = s.kind == Shape::Rect       ? "rect"
                    : s.kind == Shape::Line     ? "line"
                    : s.kind == Shape::Polyline ? "polyline"
                                                : "text";
  // A title becomes a child element, which browsers show on hover and the page script reads for
  // its tip. Text has to be closed around its content anyway; a shape without a title closes
  // itself.
  if (s.kind == Shape::Text) {
    o += ">";
    if (!s.title.empty()) o += "<title>" + escape(s.title) + "</title>";
    o += escape(s.text) + "</text>\n";
  } else if (!s.title.empty()) {
    o += "><title>" + escape(s.title) + "</title></" + std::string(tag) + ">\n";
  } else {
    o += "/>\n";
  }
}

// Text gathered in pieces and handed on whenever a piece is full.
class Chunks {
 public:
  // The extra 4096 bytes take the shape that carries the text past the limit, so the buffer seldom
  // has to grow. The sink is kept by reference and must outlive this object.
  explicit Chunks(const TextSink &write) : write_(write) { text.reserve(kPiece + 4096); }
  // Does not pass on what is left: whoever fills the buffer must call flush() at the end, or the
  // last piece is lost.
  ~Chunks() = default;
  void spill() {
    if (text.size() >= kPiece) flush();
  }
  void flush() {
    if (!text.empty()) write_(text);
    written_ += text.size();
    text.clear();
  }
  // Bytes already handed on. The total so far also needs text.size(), for what is still waiting.
  size_t written() const { return written_; }
  std::string text;

 private:
  static constexpr size_t kPiece = 64 * 1024;
  const TextSink &write_;
  size_t written_ = 0;
};

void svgElement(const Drawing &d, Chunks &c) {
  // Stays valid across spill(), which empties the string but does not replace it.
  std::string &o = c.text;
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(d.width) + "\" height=\"" +
       num(d.height) + "\" viewBox=\"0 0 " + num(d.width) + " " + num(d.height) + "\"";
  attributes(o, d.data);
  o += ">\n<title>" + escape(d.title) + "</title>\n";
  o += "<style>text{font-family:DejaVu Sans,Verdana,sans-serif}</style>\n";
  // A white ground under everything, as an SVG has none of its own.
  o += "<rect x=\"0\" y=\"0\" width=\"" + num(d.width) + "\" height=\"" + num(d.height) +
       "\" fill=\"#ffffff\"/>\n";
  // Shapes are formatted as they are painted, so memory holds about one piece of text, however
  // many notes there are.
  forEachShape(d, [&](const Shape &s) {
    writeShape(c.text, s);
    c.spill();
  });
  o += "</svg>\n";
}

// Gathers a writer's pieces into one string, so the whole text is in memory; the streaming writers
// avoid that.
std::string collect(void (*writer)(const Drawing &, const TextSink &), const Drawing &d) {
  std::string all;
  writer(d, [&](std::string_view piece) { all += piece; });
  return all;
}

}  // namespace

void writeRollSvg(const Drawing &d, const TextSink &write) {
  Chunks c(write);
  c.text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svgElement(d, c);
  c.flush();
}

std::string rollSvg(const Drawing &d) { return collect(writeRollSvg, d); }

// The page around the SVG: its style and toolbar, then its script.
const char *const kPageHead = R"html(<style>
body{margin:0;font:13px DejaVu Sans,Verdana,sans-serif;background:#fafafa}
#bar{position:sticky;top:0;z-index:4;padding:6px 10px;background:#fff;border-bottom:1px solid #ccc}
#bar button{margin-right:4px}
#view{overflow:auto;height:calc(100vh - 40px)}
#inner{position:relative}
#inner svg{display:block}
#left,#top{position:absolute;left:0;top:0}
#left{z-index:2}
#top{z-index:1}
#tip{position:fixed;display:none;z-index:5;max-width:420px;padding:4px 7px;background:#222;color:#fff;
border-radius:3px;white-space:pre-wrap;pointer-events:none;font-size:12px}
.note:hover{stroke:#000;stroke-width:1}
</style>
</head>
<body>
<div id="bar">time <button id="tin" title="zoom in time (ctrl + wheel)">+</button><button id="tout" title="zoom out in time">-</button>
pitch <button id="pin" title="zoom in pitch (alt + wheel)">+</button><button id="pout" title="zoom out in pitch">-</button>
<button id="zfit" title="the whole time in the window's width">fit width</button><button id="z1">100%</button>
<span id="zoom"></span> &middot; <span id="status"></span></div>
<div id="view"><div id="inner">
)html";

// A string_view, so that its length is at hand when the page's total size is worked out before it
// is written.
constexpr std::string_view kPageEnd = "</body>\n</html>\n";

// Zooming changes the SVG's width and height while its viewBox stays, so all coordinates remain
// those of the drawing; texts are scaled back by the ratio of the two zooms. apply() keeps the
// time under the pointer in place: scrolled to 300 with the pointer at 100, going from zoom 1 to 2
// gives 400 * 2 - 100 = 700. The margin and ruler are clones, cut at the fixed heights 52, 18 and
// 70 that match the axis in drawFrame.
const char *const kPageTail = R"html(</div></div>
<div id="tip"></div>
<script>
(function () {
  'use strict';
  var svgRoot = document.querySelector('#inner svg'), NS = svgRoot.namespaceURI;
  var view = document.getElementById('view'), inner = document.getElementById('inner');
  var svg = inner.querySelector('svg');
  var tip = document.getElementById('tip');
  var w = parseFloat(svg.getAttribute('width')), h = parseFloat(svg.getAttribute('height'));
  var left = parseFloat(svg.getAttribute('data-left'));
  var rulerTop = 52, rulerHeight = 18, lanesTop = 70;
  var zx = 1, zy = 1;
  svg.setAttribute('preserveAspectRatio', 'none');
  // Copies of the margin (keyboard, key, drum and lane names) and of the
  // time ruler, kept in view while the roll scrolls under them.
  function pane(id, box, pick) {
    var o = document.createElementNS(NS, 'svg');
    o.id = id;
    o.setAttribute('viewBox', box.join(' '));
    o.setAttribute('preserveAspectRatio', 'none');
    var bg = document.createElementNS(NS, 'rect');
    bg.setAttribute('x', box[0]); bg.setAttribute('y', box[1]);
    bg.setAttribute('width', box[2]); bg.setAttribute('height', box[3]);
    bg.setAttribute('fill', '#ffffff');
    o.appendChild(bg);
    svg.querySelectorAll(pick).forEach(function (e) { o.appendChild(e.cloneNode(true)); });
    inner.appendChild(o);
    return o;
  }
  var margin = pane('left', [0, lanesTop, left, h - lanesTop],
                    'rect.keyboard, rect.key, text.key-name, text.drum-name, text.lane');
  var ruler = pane('top', [0, rulerTop, w, rulerHeight], 'text.axis');
  // Text keeps its shape when time and pitch scale apart: each text is
  // narrowed or widened about its x by the ratio of the two scales.
  function keepText(root, sx, sy) {
    root.querySelectorAll('text').forEach(function (t) {
      var x = parseFloat(t.getAttribute('x'));
      t.setAttribute('transform', 'translate(' + x + ' 0) scale(' + (sy / sx) + ' 1) translate(' + (-x) + ' 0)');
    });
  }
  function pin() {
    margin.style.left = view.scrollLeft + 'px';
    margin.style.top = lanesTop * zy + 'px';
    ruler.style.top = Math.max(view.scrollTop, rulerTop * zy) + 'px';
    document.body.setAttribute('data-scroll', view.scrollLeft + ' ' + view.scrollTop);
  }
  function apply(nx, ny, cx) {
    var at = cx === undefined ? view.clientWidth / 2 : cx;
    var t = (view.scrollLeft + at) / zx;
    var ty = (view.scrollTop + view.clientHeight / 2) / zy;
    zx = Math.min(32, Math.max(0.02, nx));
    zy = Math.min(8, Math.max(0.25, ny));
    svg.setAttribute('width', w * zx);
    svg.setAttribute('height', h * zy);
    keepText(svg, zx, zy);
    margin.setAttribute('width', left);
    margin.setAttribute('height', (h - lanesTop) * zy);
    keepText(margin, 1, zy);
    ruler.setAttribute('width', w * zx);
    ruler.setAttribute('height', rulerHeight);
    keepText(ruler, zx, 1);
    view.scrollLeft = t * zx - at;
    view.scrollTop = ty * zy - view.clientHeight / 2;
    pin();
    document.getElementById('zoom').textContent =
        'time ' + Math.round(zx * 100) + '%, pitch ' + Math.round(zy * 100) + '%';
    document.body.setAttribute('data-zoom', zx + ' ' + zy);
  }
  view.addEventListener('scroll', pin);
  document.getElementById('tin').onclick = function () { apply(zx * 1.25, zy); };
  document.getElementById('tout').onclick = function () { apply(zx / 1.25, zy); };
  document.getElementById('pin').onclick = function () { apply(zx, zy * 1.25); };
  document.getElementById('pout').onclick = function () { apply(zx, zy / 1.25); };
  document.getElementById('z1').onclick = function () { apply(1, 1); };
  // Fit width: time only, so that the keys keep their height.
  function fit() { apply(view.clientWidth / w, zy); }
  document.getElementById('zfit').onclick = fit;
  view.addEventListener('wheel', function (e) {
    if (!e.ctrlKey && !e.altKey) return;
    e.preventDefault();
    var f = e.deltaY < 0 ? 1.25 : 1 / 1.25;
    if (e.altKey) apply(zx, zy * f);
    else apply(zx * f, zy, e.clientX - view.getBoundingClientRect().left);
  }, {passive: false});
  svg.addEventListener('mousemove', function (e) {
    var t = e.target;
    var title = t && t.querySelector ? t.querySelector('title') : null;
    if (!title || t === svg) { tip.style.display = 'none'; return; }
    tip.textContent = title.textContent;
    tip.style.left = (e.clientX + 14) + 'px';
    tip.style.top = (e.clientY + 14) + 'px';
    tip.style.display = 'block';
  });
  svg.addEventListener('mouseleave', function () { tip.style.display = 'none'; });
  // A view can be asked for in the address: #fit, or #time=2&pitch=1.5&at=30
  // (zooms, and the second to scroll to).
  var ask = {};
  location.hash.replace(/^#/, '').split('&').forEach(function (p) {
    var kv = p.split('=');
    if (kv[0]) ask[kv[0]] = kv.length > 1 ? parseFloat(kv[1]) : true;
  });
  apply(ask.time || 1, ask.pitch || 1);  // the zoom path runs at load, so a fault in it shows at once
  if (ask.fit) fit();
  if (ask.at !== undefined) {
    var from = parseFloat(svg.getAttribute('data-from'));
    var pps = parseFloat(svg.getAttribute('data-px-per-second'));
    view.scrollLeft = (left + (ask.at - from) * pps) * zx - left;
    if (ask.down !== undefined) view.scrollTop = ask.down;
    pin();
  }
  var notes = svg.querySelectorAll('rect.note').length;
  document.getElementById('status').textContent = notes + ' notes; hover a note for its details';
  document.body.setAttribute('data-ready', String(notes));
})();
</script>
)html";

// The player of a page with sound: the audio element's time is the render's
// clock, so the cursor stands at x(currentTime) of the roll's own scale.
const char *const kPlayerScript = R"html(<script>
(function () {
  'use strict';
  var sound = document.getElementById('sound');
  var view = document.getElementById('view');
  var svg = document.querySelector('#inner svg');
  var w = parseFloat(svg.getAttribute('viewBox').split(' ')[2]);
  var left = parseFloat(svg.getAttribute('data-left'));
  var from = parseFloat(svg.getAttribute('data-from'));
  var pps = parseFloat(svg.getAttribute('data-px-per-second'));
  var h = parseFloat(svg.getAttribute('viewBox').split(' ')[3]);
  var playButton = document.getElementById('play');
  var passed = document.getElementById('passed');
  var cursor = document.createElementNS(svg.namespaceURI, 'line');
  cursor.setAttribute('class', 'cursor');
  cursor.setAttribute('y1', 60);
  cursor.setAttribute('y2', h);
  cursor.setAttribute('stroke', '#00a000');
  cursor.setAttribute('stroke-width', 2);
  svg.appendChild(cursor);
  function zoom() { return parseFloat(svg.getAttribute('width')) / w; }
  function xOf(t) { return left + (t - from) * pps; }
  // The loop jumps, repeats and block starts, by time.
  var marks = [];
  svg.querySelectorAll('line.loop, line.repeat, line.loop-let-go, line.repeat-let-go, line.block')
      .forEach(function (e) {
        var title = e.querySelector('title');
        marks.push({t: parseFloat(e.getAttribute('data-usec')) / 1e6,
                    text: title ? title.textContent : e.getAttribute('class')});
      });
  marks.sort(function (a, b) { return a.t - b.t; });
  function show() {
    var t = sound.currentTime, x = xOf(t);
    cursor.setAttribute('x1', x);
    cursor.setAttribute('x2', x);
    var n = 0;
    while (n < marks.length && marks[n].t <= t + 1e-6) ++n;
    passed.textContent = n ? 'passed: ' + marks[n - 1].text : '';
    document.body.setAttribute('data-time', String(t));
    document.body.setAttribute('data-cursor', String(x));
    document.body.setAttribute('data-passed', String(n));
    // Follow the sound: keep the cursor within the window.
    var px = x * zoom() - view.scrollLeft;
    if (!sound.paused && (px < left || px > view.clientWidth - 40)) view.scrollLeft = x * zoom() - left - 40;
  }
  function frame() { show(); if (!sound.paused) requestAnimationFrame(frame); }
  playButton.onclick = function () { if (sound.paused) sound.play(); else sound.pause(); };
  sound.addEventListener('play', function () { playButton.textContent = 'pause'; requestAnimationFrame(frame); });
  sound.addEventListener('pause', function () { playButton.textContent = 'play'; show(); });
  sound.addEventListener('seeked', function () {
    show();
    document.body.setAttribute('data-seeked', String(sound.currentTime));
  });
  // A click on the roll plays from there.
  svg.addEventListener('click', function (e) {
    var x = (e.clientX - svg.getBoundingClientRect().left) / zoom();
    var t = from + (x - left) / pps;
    if (t >= 0 && (!isFinite(sound.duration) || t <= sound.duration)) sound.currentTime = t;
  });
  var ask = {};
  location.hash.replace(/^#/, '').split('&').forEach(function (p) {
    var kv = p.split('=');
    if (kv[0]) ask[kv[0]] = kv.length > 1 ? parseFloat(kv[1]) : true;
  });
  function loaded() {
    document.body.setAttribute('data-duration', String(sound.duration));
    // A picture that begins later plays from where it begins.
    if (ask.seek !== undefined) sound.currentTime = ask.seek;
    else if (from > 0) sound.currentTime = from;
    if (ask.click !== undefined) {
      var r = svg.getBoundingClientRect();
      svg.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: r.left + ask.click * zoom(),
                                                 clientY: r.top + 200}));
    }
    show();
  }
  if (sound.readyState >= 1) loaded(); else sound.addEventListener('loadedmetadata', loaded);
  show();
})();
</script>
)html";

void writeRollHtml(const Drawing &d, const TextSink &write, const RollSound *sound) {
  // Zoom scales the SVG's size (its viewBox keeps the drawing); the page
  // scrolls. The script reports itself ready in body's data-ready, which a
  // headless browser's DOM dump shows.
  Chunks c(write);
  // The page may fetch nothing: the browser refuses any load, and says so on
  // its console, where the tests look.
  c.text +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "script-src 'unsafe-inline'; style-src 'unsafe-inline'; media-src data:\">\n<title>" +
      escape(d.title) + "</title>\n";
  std::string head = kPageHead;
  if (sound != nullptr) {
    // The player's controls in the toolbar.
    size_t at = head.find("<span id=\"zoom\">");
    // The searched texts are parts of kPageHead. If the toolbar changes there and not here, find
    // returns npos and insert throws std::out_of_range.
    head.insert(at, "<button id=\"play\">play</button> <span id=\"size\"></span> &middot; ");
    head.insert(head.find("</div>\n<div id=\"view\">"), " <span id=\"passed\"></span>");
  }
  c.text += head;
  svgElement(d, c);
  c.text += kPageTail;
  if (sound != nullptr) {
    // The audio element stands before its script, which looks it up as soon as it runs.
    c.text += "<audio id=\"sound\" preload=\"auto\" src=\"data:" + sound->mime + ";base64,";
    c.flush();
    // The sound arrives in pieces and leaves through the same buffer, so the page never holds it
    // whole.
    sound->base64([&](std::string_view piece) {
      c.text += piece;
      c.spill();
    });
    c.text += "\"></audio>\n";
    c.text += kPlayerScript;
    // The page's size, stated on it: what is written so far, and this last
    // line with its number written in full.
    std::string line =
        "<script>document.getElementById('size').textContent='page ' + (%s / 1e6)"
        ".toFixed(1) + ' MB, sound " +
        num(sound->seconds) + " s';</script>\n";
    // What was handed on, what waits in the buffer, this line with its two-character placeholder
    // replaced by twelve, and the closing tags. The fixed width breaks the circle of a number that
    // counts its own digits.
    size_t total = c.written() + c.text.size() + line.size() - 2 + 12 + kPageEnd.size();
    char digits[16];
    // Padded with spaces on the left, which the script's expression ignores.
    std::snprintf(digits, sizeof digits, "%12zu", total);
    line.replace(line.find("%s"), 2, digits);
    c.text += line;
  }
  c.text += kPageEnd;
  c.flush();
}

// Has a lambda of its own, since writeRollHtml takes a third parameter and so does not fit the
// function pointer collect() expects.
std::string rollHtml(const Drawing &d) {
  std::string all;
  writeRollHtml(d, [&](std::string_view piece) { all += piece; });
  return all;
}

}  // namespace kelvora::host
