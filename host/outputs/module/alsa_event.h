// One whole MIDI message as an ALSA sequencer event, scheduled on a queue:
// the ALSA sender's encoding (host/outputs/module/midi.cpp), apart so that
// it can be tried without a sequencer device.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace kelvora::host {

class AlsaEncoder {
 public:
  AlsaEncoder() {
    if (snd_midi_event_new(size_, &parser_) < 0)
      throw std::runtime_error("cannot make an ALSA MIDI event parser");
    snd_midi_event_no_status(parser_, 1);  // every message whole: no running status
  }
  ~AlsaEncoder() { snd_midi_event_free(parser_); }
  AlsaEncoder(const AlsaEncoder &) = delete;
  AlsaEncoder &operator=(const AlsaEncoder &) = delete;

  // The event of the message, from port to its subscribers, due at dueNs on
  // the queue's real-time clock. False when the bytes are not one whole
  // message (an exclusive message without its end, a lone data byte): the
  // parser keeps nothing of them for the next one.
  bool encode(const uint8_t *bytes, size_t size, int port, int queue, uint64_t dueNs,
              snd_seq_event_t &ev) {
    if (size > size_) {
      // An exclusive message is encoded whole, in the parser's buffer.
      if (snd_midi_event_resize_buffer(parser_, size) < 0) return false;
      size_ = size;
    }
    snd_seq_ev_clear(&ev);
    snd_midi_event_reset_encode(parser_);
    long used = snd_midi_event_encode(parser_, bytes, static_cast<long>(size), &ev);
    if (used != static_cast<long>(size) || ev.type == SND_SEQ_EVENT_NONE) {
      snd_midi_event_reset_encode(parser_);
      return false;
    }
    snd_seq_real_time_t at{static_cast<unsigned>(dueNs / 1000000000u),
                           static_cast<unsigned>(dueNs % 1000000000u)};
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port));
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_schedule_real(&ev, queue, 0, &at);
    return true;
  }

 private:
  size_t size_ = 256;
  snd_midi_event_t *parser_ = nullptr;
};

}  // namespace kelvora::host
