#include "http/client/decode_room.h"

#include <fmt/format.h>

#include <bit>
#include <vector>

#include "http/client/exchange.h"

namespace http::client {

namespace {

// What the allocator hands out for a request of `n` bytes: its header and
// rounding to 16 bytes, 32 at the least.
constexpr std::size_t Block(std::size_t n) {
  const std::size_t b = (n + 8 + 15) & ~std::size_t{15};
  return b < 32 ? 32 : b;
}

// The room of a list of `n` elements of `size` bytes grown one element at a
// time: doubling, so the next power of two.
constexpr std::size_t Grown(std::size_t n, std::size_t size) {
  if (n == 0) return 0;
  return Block(std::bit_ceil(n) * size);
}

// A text of `n` decoded bytes beside its 32-byte string: nothing more up
// to 15 bytes, which the string holds in place.
constexpr std::size_t Text(std::size_t n) { return n > 15 ? Block(n + 1) : 0; }

// The prices of one shape's parts in a tree and its records.
struct Prices {
  std::size_t text_value;   // a text beside its slot (and its bytes)
  std::size_t member;       // an object's member beside its value (and its key's bytes)
  std::size_t list;         // a list beside its elements' room
  std::size_t object;       // an object beside its members
  std::size_t slot;         // an element of a list, in the list's room
  std::size_t member_slot;  // a member in an object's room (0: members are apart)
};

// The JSON document library: a value is 16 bytes; a text a string of its
// own (32 bytes), a list a vector (24), an object a map (48) whose members
// are tree nodes of 80 bytes (links, key, value).
constexpr Prices kDocumentTree{Block(32), Block(80), Block(24), Block(48), 16, 0};
// kestrodb::models::Value: 40 bytes holding its text or list in place; an
// object is a list of (key, value) of 72 bytes.
constexpr Prices kValueTree{0, 0, 0, 0, 40, 72};
// The records made of either: each element of a list a 32-byte record (a
// string, or a small structure with its own parts priced apart), each
// object a record in its own block, texts copied, keys dropped.
constexpr Prices kRecords{0, 0, 0, Block(32), 32, 0};

struct Frame {
  bool object = false;
  bool key_next = false;  // an object's next string is a member's name
  std::size_t n = 0;      // elements, or members
};

class Measure {
 public:
  explicit Measure(const Prices& tree) : tree_(tree) {}

  JSONDecodeMeasure Run(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      switch (c) {
        case '{':
        case '[':
          value();
          frames_.push_back({c == '{', c == '{', 0});
          ++i;
          break;
        case '}':
        case ']':
          if (!frames_.empty()) {
            close(frames_.back());
            frames_.pop_back();
          }
          ++i;
          break;
        case ',':
          if (!frames_.empty() && frames_.back().object) frames_.back().key_next = true;
          ++i;
          break;
        case ':':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
          ++i;
          break;
        case '"': {
          std::size_t len = 0;
          i = textEnd(s, i + 1, len);
          if (!frames_.empty() && frames_.back().key_next) {
            frames_.back().key_next = false;
            ++frames_.back().n;
            tree_bytes_ += tree_.member + Text(len);
          } else {
            value();
            tree_bytes_ += tree_.text_value + Text(len);
            records_ += kRecords.text_value + Text(len);
          }
          break;
        }
        default:
          // A number, true, false or null: in its slot.
          value();
          while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ' ' && s[i] != '\n' &&
                 s[i] != '\r' && s[i] != '\t' && s[i] != '"' && s[i] != '[' && s[i] != '{')
            ++i;
          break;
      }
    }
    // Lists the text left open were made as far as it reached.
    while (!frames_.empty()) {
      close(frames_.back());
      frames_.pop_back();
    }
    return {tree_bytes_, records_};
  }

 private:
  // One more value in the innermost list (a member's value is counted with
  // its name).
  void value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().n;
  }

  void close(const Frame& f) {
    if (f.object) {
      tree_bytes_ += tree_.object + Grown(f.n, tree_.member_slot);
      records_ += kRecords.object;
    } else {
      tree_bytes_ += tree_.list + Grown(f.n, tree_.slot);
      records_ += kRecords.list + Grown(f.n, kRecords.slot);
    }
  }

  // The index after the text that starts at `i` (after its opening quote),
  // and its length once decoded in `len`.
  static std::size_t textEnd(std::string_view s, std::size_t i, std::size_t& len) {
    while (i < s.size() && s[i] != '"') {
      if (s[i] != '\\') {
        ++len;
        ++i;
        continue;
      }
      if (i + 1 < s.size() && s[i + 1] == 'u' && i + 6 <= s.size()) {
        unsigned cp = 0;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          const char h = s[k];
          cp = cp * 16 + static_cast<unsigned>(h >= '0' && h <= '9'   ? h - '0'
                                               : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                               : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                                      : 0);
        }
        // Each half of a surrogate pair is half of its 4 bytes.
        len += cp < 0x80 ? 1 : cp < 0x800 ? 2 : (cp >= 0xD800 && cp < 0xE000) ? 2 : 3;
        i += 6;
      } else {
        ++len;
        i += 2;
      }
    }
    return i + 1;
  }

  const Prices& tree_;
  std::vector<Frame> frames_;
  std::size_t tree_bytes_ = 0;
  std::size_t records_ = 0;
};

}  // namespace

JSONDecodeMeasure MeasureJSONDecoding(std::string_view body, JSONTree tree) {
  return Measure(tree == JSONTree::kDocument ? kDocumentTree : kValueTree).Run(body);
}

std::size_t JSONDecodeBytes(std::string_view body, JSONTree tree) {
  const JSONDecodeMeasure m = MeasureJSONDecoding(body, tree);
  return m.tree + m.records;
}

namespace {

// The innermost RecordsKeeper of this thread, if any.
thread_local RecordsKeeper* t_keeper = nullptr;

}  // namespace

base::Result<DecodeRoom> DecodeRoom::Take(std::string_view target, std::string_view body, JSONTree tree) {
  DecodeRoom room;
  room.hold_ = std::make_unique<ReplyReservation>();
  const JSONDecodeMeasure m = MeasureJSONDecoding(body, tree);
  room.records_ = m.records;
  const std::size_t need = m.tree + m.records;
  if (!room.hold_->Grow(need)) {
    return base::Fail(
        NoRoomFor(target, fmt::format("decoding a reply of {} bytes", body.size()), need, room.hold_->unregistered()));
  }
  return room;
}

void DecodeRoom::Decoded() {
  if (!hold_) return;
  if (t_keeper == nullptr) {
    hold_.reset();
    return;
  }
  if (hold_->held() > records_) hold_->Shrink(hold_->held() - records_);
  t_keeper->kept_.push_back(std::move(hold_));
}

RecordsKeeper::RecordsKeeper() : outer_(t_keeper) { t_keeper = this; }

RecordsKeeper::~RecordsKeeper() { t_keeper = outer_; }

}  // namespace http::client
