// The vocabulary of sequence data: chunk tags and field offsets, the MIDI
// block header and its compression-table rule, and the song stream's marks,
// operations and record sizes. The loader, the players, the writer, the
// song-script assembler, the disassembler and the piano roll all spell the
// format with these names, so a field or an operation is defined here once.
//
// Standard library only and nothing but constants and constexpr functions:
// the target build includes it, and it adds no byte to the module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// {==================== chunks
//
// Every chunk starts with two little-endian words, the tag and the name,
// each spelling its four characters from the most significant byte down, so
// the file holds each text reversed ("HUVO" is stored O, V, U, H).

// Pointers to literals rather than arrays of their own, so that the module
// holds each text once, merged with any equal literal.
inline constexpr const char *chunkTag = "HUVO";
inline constexpr const char *versName = "Vers";
inline constexpr const char *sequName = "Sequ";
inline constexpr const char *midiName = "Midi";
inline constexpr const char *songName = "Song";

inline constexpr uint32_t chunkHeaderBytes = 8;  // tag word, name word
// An offset field that names no chunk (Sequ) or no song (the song table).
inline constexpr uint32_t noChunk = 0xFFFFFFFFu;

// The version chunk stands at offset 0 of the data.
inline constexpr uint32_t versSequField = 8;  // u32: the Sequ chunk, from the data start
inline constexpr uint32_t versBytes = 12;

inline constexpr uint32_t sequSongField = 16;  // u32: the Song chunk, or noChunk
inline constexpr uint32_t sequMidiField = 20;  // u32: the Midi chunk; noChunk: unusable
inline constexpr uint32_t sequBytes = 24;

// Midi and Song chunks: the highest index h, then h + 1 u32 offsets from the
// chunk's start.
inline constexpr uint32_t indexHighestField = 12;
inline constexpr uint32_t indexTableField = 16;
inline constexpr uint32_t indexEntryBytes = 4;

// }====================

// {==================== MIDI block header

inline constexpr uint32_t blockStreamField = 0;     // u32: the event stream, from the block
inline constexpr uint32_t blockDivisionField = 4;   // u16: ticks per quarter note
inline constexpr uint32_t blockModeField = 6;       // u16: compression mode
inline constexpr uint32_t blockTableSizeField = 8;  // u16: table bytes
inline constexpr uint32_t blockTableField = 10;     // the table's entries
inline constexpr uint32_t blockHeaderBytes = blockTableField;

inline constexpr uint16_t comprModeTable = 1;
inline constexpr uint32_t comprEntryBytes = 2;  // status byte, first data byte
// A block's table is read relative to its mode field: the size this many
// bytes on, entry k at comprEntriesFromMode + 2k.
inline constexpr uint32_t comprSizeFromMode = blockTableSizeField - blockModeField;
inline constexpr uint32_t comprEntriesFromMode = blockTableField - blockModeField;

// The table counts only with mode 1, a size that is not 0, and room for at
// least one entry before the event stream; otherwise nothing between the
// header and the stream is read.
constexpr bool comprTableCounts(uint16_t mode, uint16_t size, uint32_t streamOffset) {
  return mode == comprModeTable && size != 0 && streamOffset >= blockTableField + comprEntryBytes;
}

// A compressed event, in a block whose table counts: status comprStatus | n
// and one byte c stand for entry (c & 0xF0) | n of the table, sent with
// velocity (c & 0x0F) x 8 + 7. Entry k is valid when 2k is less than the
// table's size; an event naming another one sends nothing.
inline constexpr uint8_t comprStatus = 0xA0;
constexpr uint32_t comprEntryIndex(uint32_t c, uint32_t channel) { return (c & 0xF0u) | channel; }
constexpr uint32_t comprVelocity(uint32_t c) { return (c & 0x0Fu) * 8 + 7; }
constexpr bool comprEntryValid(uint32_t k, uint32_t tableSize) {
  return comprEntryBytes * k < tableSize;
}

// }====================

// {==================== the song stream
//
// A song is a run of 3-byte commands: commandMark, an operation and its value.
// A repeat command is followed by its record: repeatRecordMark and the 16-bit
// offset from songStart to jump to, high byte first. A song ends with the
// control operation's songEnd.

inline constexpr uint8_t commandMark = 0xA0;
inline constexpr uint8_t repeatRecordMark = 0xA1;
inline constexpr uint32_t commandBytes = 3;
inline constexpr uint32_t repeatRecordBytes = commandBytes;
inline constexpr uint32_t repeatTargetField = 1;  // in the record: the target, high byte first

enum Operation : uint8_t {
  playMidi = 0x00,
  volumeSet = 0x01,
  volumeAdd = 0x02,
  volumeSub = 0x03,
  panSet = 0x04,
  panAdd = 0x05,
  panSub = 0x06,
  fadeLengthSet = 0x07,
  fade = 0x08,
  repeat = 0x11,
  tempoSet = 0x21,
  tempoAdd = 0x22,
  tempoSub = 0x23,
  control = 0x7F,
};

// The values of the control operation.
enum Control : uint8_t { haltSilence = 0x00, halt = 0x01, songEnd = 0x7F };

// How a command's value reads in a listing and in a song script.
enum class ValueForm : uint8_t {
  plain,     // "volume 100"
  add,       // "volume +10"
  subtract,  // "volume -10"
  fixed,     // a control: the word alone, the value is part of the op
  repeat,    // "repeat 2 to LABEL": a repeat record follows
};

// One command the player carries out. Every operation (and control value)
// the player knows has its row; any other is an error of the data.
struct SongOp {
  Operation op;
  uint8_t value;     // fixed form only: the control value
  const char *word;  // the song script's word, and the listing's
  ValueForm form;
};

inline constexpr SongOp songOps[] = {
    {playMidi, 0, "play", ValueForm::plain},
    {volumeSet, 0, "volume", ValueForm::plain},
    {volumeAdd, 0, "volume", ValueForm::add},
    {volumeSub, 0, "volume", ValueForm::subtract},
    {panSet, 0, "pan", ValueForm::plain},
    {panAdd, 0, "pan", ValueForm::add},
    {panSub, 0, "pan", ValueForm::subtract},
    {fadeLengthSet, 0, "fade-length", ValueForm::plain},
    {fade, 0, "fade", ValueForm::plain},
    {repeat, 0, "repeat", ValueForm::repeat},
    {tempoSet, 0, "tempo", ValueForm::plain},
    {tempoAdd, 0, "tempo", ValueForm::add},
    {tempoSub, 0, "tempo", ValueForm::subtract},
    {control, haltSilence, "silence", ValueForm::fixed},
    {control, halt, "halt", ValueForm::fixed},
    {control, songEnd, "end", ValueForm::fixed},
};

// The row of a command, or null when the player refuses it.
constexpr const SongOp *findSongOp(uint8_t op, uint8_t value) {
  for (const SongOp &s : songOps)
    if (s.op == op && (s.form != ValueForm::fixed || s.value == value)) return &s;
  return nullptr;
}

// Whether the operation byte has a row at all (a control with an unknown
// value is a known operation with a bad value).
constexpr bool knownOperation(uint8_t op) {
  return findSongOp(op, op == control ? songEnd : 0) != nullptr;
}

// The bytes one command takes in the stream, its repeat record included.
constexpr uint32_t commandLength(uint8_t op) {
  return op == repeat ? commandBytes + repeatRecordBytes : commandBytes;
}

// }====================

}  // namespace kv
