#include "tools/search/mvcasefold.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "tools/common/mvutf8.h"

namespace mvsearch {
namespace {

constexpr uint32_t kCombiningDotAbove = 0x307;

void Encode(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  }
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

bool IsMark(uint32_t cp) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME;
}

// The code points whose fold puts an ASCII character into the text that no mark follows (the
// Kelvin sign, long s, sharp s, ligatures, the dotted capital I, ...), and the dot above that the
// fold drops: names holding one can match an ASCII word that their bytes do not hold. Beside them,
// their UTF-8 lead bytes as MvCandidateFinder's nibble tables.
struct AsciiMakerTable {
  std::vector<bool> makers = std::vector<bool>(0x30000, false);
  uint8_t leadLow[16] = {};
  uint8_t leadHigh[16] = {};
};

AsciiMakerTable MakeAsciiMakers() {
  AsciiMakerTable table;
  std::vector<bool>& makers = table.makers;
  for (uint32_t cp = 0x80; cp < makers.size(); ++cp) {
    // A code point without a decomposition or case fold folds to itself, outside ASCII: most of
    // them, passed over without folding (the table is made at each process's first search).
    const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    if (property->category == UTF8PROC_CATEGORY_CN ||
        (property->decomp_seqindex == UINT16_MAX && property->casefold_seqindex == UINT16_MAX))
      continue;
    std::string folded = "x";  // as if after a letter that is not i or j
    FoldCodePointInto(cp, folded);
    for (size_t i = 1; i < folded.size(); ++i) {
      if (static_cast<uint8_t>(folded[i]) >= 0x80) continue;
      uint32_t next = 0;
      const size_t length = i + 1 < folded.size() ? mvtool::Utf8SequenceLength(folded, i + 1, &next) : 0;
      if (length == 0 || !IsMark(next)) makers[cp] = true;
    }
  }
  makers[kCombiningDotAbove] = true;
  for (uint32_t cp = 0x80; cp < makers.size(); ++cp) {
    if (!makers[cp]) continue;
    const uint8_t lead = cp < 0x800 ? static_cast<uint8_t>(0xC0 | cp >> 6)
                         : cp < 0x10000 ? static_cast<uint8_t>(0xE0 | cp >> 12)
                                        : static_cast<uint8_t>(0xF0 | cp >> 18);
    const auto bit = static_cast<uint8_t>(1u << ((lead >> 4) - 0xC));
    table.leadLow[lead & 0xF] = static_cast<uint8_t>(table.leadLow[lead & 0xF] | bit);
    table.leadHigh[lead >> 4] = bit;
  }
  return table;
}

const AsciiMakerTable& AsciiMakers() {
  static const AsciiMakerTable table = MakeAsciiMakers();
  return table;
}

}  // namespace

void FoldCodePointInto(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp);
    return;
  }
  utf8proc_int32_t mapped[32];
  int boundary = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), mapped, 32,
                                                     static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD),
                                                     &boundary);
  if (n <= 0 || n > 32) {
    Encode(cp, out);
    return;
  }
  for (utf8proc_ssize_t k = 0; k < n; ++k) {
    const auto c = static_cast<uint32_t>(mapped[k]);
    // The dot above on i and j (their own dot): İ folds to i, as istanbul finds İstanbul.
    if (c == kCombiningDotAbove && !out.empty() && (out.back() == 'i' || out.back() == 'j')) continue;
    Encode(c, out);
  }
}

bool MakesAscii(uint32_t cp) {
  const std::vector<bool>& makers = AsciiMakers().makers;
  return cp < makers.size() && makers[cp];
}

bool HoldsAsciiMaker(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t length = mvtool::Utf8SequenceLength(text, i, &cp);
    if (length != 0 && MakesAscii(cp)) return true;
    i += length == 0 ? 1 : length;
  }
  return false;
}

size_t FindFolded(std::string_view folded, std::string_view word, size_t from) {
  if (word.empty()) return from <= folded.size() ? from : std::string_view::npos;
  for (size_t at = folded.find(word, from); at != std::string_view::npos; at = folded.find(word, at + 1)) {
    const size_t end = at + word.size();
    uint32_t next = 0;
    if (end >= folded.size() || mvtool::Utf8SequenceLength(folded, end, &next) == 0 || !IsMark(next)) return at;
  }
  return std::string_view::npos;
}

void FoldText(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 0x20 : byte);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t length = mvtool::Utf8SequenceLength(text, i, &cp);
    if (length == 0) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    FoldCodePointInto(cp, out);
    i += length;
  }
}

}  // namespace mvsearch

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mvsearch {
namespace {

bool IsSmallLetter(uint8_t c) { return c >= 'a' && c <= 'z'; }
uint8_t SmallAscii(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 0x20) : c; }

bool SameCaseless(const uint8_t* text, std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k)
    if (SmallAscii(text[k]) != static_cast<uint8_t>(word[k])) return false;
  return true;
}

// How common a byte is in file names (higher: more common); the two rarest bytes of a word are the
// ones the scan looks for first.
// (A table: every match of a name against a word chooses its probes anew.)
int Commonness(uint8_t c) {
  static constexpr auto kTable = [] {
    std::array<uint8_t, 256> table{};
    constexpr const char kByFrequency[] = "eatoinsrhldcumfpgwybvkxjqz";
    for (int i = 0; kByFrequency[i] != '\0'; ++i) table[static_cast<uint8_t>(kByFrequency[i])] = static_cast<uint8_t>(26 - i);
    for (size_t d = '0'; d <= '9'; ++d) table[d] = 30;
    for (const char s : {' ', '.', '_', '-'}) table[static_cast<uint8_t>(s)] = 40;
    return table;
  }();
  return kTable[c];
}

// The scan's two probe positions in the word: its rarest byte, and the rarest other one.
void ChooseProbes(std::string_view word, size_t* first, size_t* second) {
  *first = 0;
  for (size_t i = 1; i < word.size(); ++i)
    if (Commonness(static_cast<uint8_t>(word[i])) < Commonness(static_cast<uint8_t>(word[*first]))) *first = i;
  *second = *first == 0 ? word.size() - 1 : 0;
  for (size_t i = 0; i < word.size(); ++i)
    if (i != *first && Commonness(static_cast<uint8_t>(word[i])) < Commonness(static_cast<uint8_t>(word[*second])))
      *second = i;
}

struct Probes {
  size_t a, b;          // positions in the word
  uint8_t byteA, byteB;  // small letters (or other bytes)
  uint8_t maskA, maskB;  // 0x20 for a letter: OR-ing it maps the capital onto the small letter
};

Probes MakeProbes(std::string_view word) {
  Probes p{};
  ChooseProbes(word, &p.a, &p.b);
  p.byteA = static_cast<uint8_t>(word[p.a]);
  p.byteB = static_cast<uint8_t>(word[p.b]);
  p.maskA = IsSmallLetter(p.byteA) ? 0x20 : 0;
  p.maskB = IsSmallLetter(p.byteB) ? 0x20 : 0;
  return p;
}

// Windows [i, i + m) with i in [from, last] checked one at a time.
size_t ScanScalar(const uint8_t* text, size_t from, size_t last, std::string_view word, const Probes& p) {
  for (size_t i = from; i <= last; ++i) {
    if ((text[i + p.a] | p.maskA) != p.byteA || (text[i + p.b] | p.maskB) != p.byteB) continue;
    if (SameCaseless(text + i, word)) return i;
  }
  return SIZE_MAX;
}

#if defined(__x86_64__)
// 32 windows at a time: compares the two probe bytes of every window at once.
__attribute__((target("avx2"))) size_t ScanAvx2(const uint8_t* text, size_t from, size_t last, std::string_view word,
                                                const Probes& p, size_t* resume) {
  const __m256i vA = _mm256_set1_epi8(static_cast<char>(p.byteA));
  const __m256i vB = _mm256_set1_epi8(static_cast<char>(p.byteB));
  const __m256i mA = _mm256_set1_epi8(static_cast<char>(p.maskA));
  const __m256i mB = _mm256_set1_epi8(static_cast<char>(p.maskB));
  size_t i = from;
  for (; i <= last && last - i >= 31; i += 32) {
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + p.a)), mA);
    const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + p.b)), mB);
    auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, vA), _mm256_cmpeq_epi8(b, vB))));
    while (bits != 0) {
      const auto k = static_cast<size_t>(__builtin_ctz(bits));
      if (SameCaseless(text + i + k, word)) return i + k;
      bits &= bits - 1;
    }
  }
  *resume = i;
  return SIZE_MAX;
}

// 16 windows at a time (every x86-64 has SSE2).
size_t ScanSse2(const uint8_t* text, size_t from, size_t last, std::string_view word, const Probes& p, size_t* resume) {
  const __m128i vA = _mm_set1_epi8(static_cast<char>(p.byteA));
  const __m128i vB = _mm_set1_epi8(static_cast<char>(p.byteB));
  const __m128i mA = _mm_set1_epi8(static_cast<char>(p.maskA));
  const __m128i mB = _mm_set1_epi8(static_cast<char>(p.maskB));
  size_t i = from;
  for (; i <= last && last - i >= 15; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + p.a)), mA);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + p.b)), mB);
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vA), _mm_cmpeq_epi8(b, vB))));
    while (bits != 0) {
      const auto k = static_cast<size_t>(__builtin_ctz(bits));
      if (SameCaseless(text + i + k, word)) return i + k;
      bits &= bits - 1;
    }
  }
  *resume = i;
  return SIZE_MAX;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

size_t FindAsciiCaseless(const uint8_t* text, size_t size, size_t from, std::string_view word) {
  const size_t m = word.size();
  if (m == 0) return from <= size ? from : size;
  if (size < m || from > size - m) return size;
  const size_t last = size - m;  // the last window that fits
  const Probes probes = MakeProbes(word);
  size_t i = from;
#if defined(__x86_64__)
  // Every load of a block of windows stays inside text: the windows' probe bytes lie at or before
  // window + m - 1, and the block's last window is at most `last`.
  size_t resume = i;
  const size_t found = HaveAvx2() ? ScanAvx2(text, i, last, word, probes, &resume)
                                  : ScanSse2(text, i, last, word, probes, &resume);
  if (found != SIZE_MAX) return found;
  i = resume;
#endif
  const size_t found2 = ScanScalar(text, i, last, word, probes);
  return found2 == SIZE_MAX ? size : found2;
}

}  // namespace mvsearch

namespace mvsearch {

MvCandidateFinder::MvCandidateFinder(std::string_view word) : word_(word) {
  if (!word_.empty()) {
    const Probes p = MakeProbes(word_);
    probeA_ = p.a, probeB_ = p.b, byteA_ = p.byteA, byteB_ = p.byteB, maskA_ = p.maskA, maskB_ = p.maskB;
  }
  const AsciiMakerTable& makers = AsciiMakers();
  std::memcpy(leadLow_, makers.leadLow, sizeof leadLow_);
  std::memcpy(leadHigh_, makers.leadHigh, sizeof leadHigh_);
}

namespace {

// Whether a character that MakesAscii begins at text[at].
bool MakerAt(const uint8_t* text, size_t size, size_t at) {
  uint32_t cp = 0;
  const std::string_view view(reinterpret_cast<const char*>(text), size);
  return mvtool::Utf8SequenceLength(view, at, &cp) != 0 && MakesAscii(cp);
}

#if defined(__x86_64__)
// Blocks of 32 places from i on while every window of the block fits in the text (i + 31 <= last)
// and the block begins before end: the word's two probe bytes and the lead bytes compared at once.
// Returns the first block with a probe or lead match (its bits in *words and *leads), or where the
// blocks ended. Nothing is called inside the loop, so its constants stay in registers.
__attribute__((target("avx2"))) size_t NextBlockAvx2(const uint8_t* text, size_t i, size_t end, size_t last,
                                                     const Probes& p, const uint8_t* leadLow, const uint8_t* leadHigh,
                                                     uint32_t* words, uint32_t* leads) {
  const size_t offsetA = p.a, offsetB = p.b;
  const __m256i vA = _mm256_set1_epi8(static_cast<char>(p.byteA));
  const __m256i vB = _mm256_set1_epi8(static_cast<char>(p.byteB));
  const __m256i mA = _mm256_set1_epi8(static_cast<char>(p.maskA));
  const __m256i mB = _mm256_set1_epi8(static_cast<char>(p.maskB));
  const __m256i low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(leadLow)));
  const __m256i high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(leadHigh)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  for (; i < end && i <= last && last - i >= 31; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + offsetA)), mA);
    const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + offsetB)), mB);
    const __m256i probes = _mm256_and_si256(_mm256_cmpeq_epi8(a, vA), _mm256_cmpeq_epi8(b, vB));
    const __m256i lowClass = _mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble));
    const __m256i highClass = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    const __m256i notLead = _mm256_cmpeq_epi8(_mm256_and_si256(lowClass, highClass), zero);
    // A block is passed over when every place is neither a probe match nor a lead.
    if (_mm256_movemask_epi8(_mm256_andnot_si256(probes, notLead)) != -1) {
      *words = static_cast<uint32_t>(_mm256_movemask_epi8(probes));
      *leads = ~static_cast<uint32_t>(_mm256_movemask_epi8(notLead));
      return i;
    }
  }
  *words = 0;
  *leads = 0;
  return i;
}
#endif

}  // namespace

size_t MvCandidateFinder::Next(const uint8_t* text, size_t size, size_t from, size_t end) const {
  const size_t m = word_.size();
  end = std::min(end, size);
  if (m == 0) return from < end ? from : end;  // every place
  const bool fits = size >= m;
  const size_t last = fits ? size - m : 0;  // the last window that fits
  const Probes p{probeA_, probeB_, byteA_, byteB_, maskA_, maskB_};
  size_t i = from;
#if defined(__x86_64__)
  if (fits && HaveAvx2()) {
    for (;;) {
      uint32_t words = 0, leads = 0;
      i = NextBlockAvx2(text, i, end, last, p, leadLow_, leadHigh_, &words, &leads);
      uint32_t bits = words | leads;
      if (bits == 0) break;  // the blocks ended at i
      if (end - i < 32) bits &= (uint32_t{1} << (end - i)) - 1;
      while (bits != 0) {
        const auto k = static_cast<unsigned>(__builtin_ctz(bits));
        if ((words >> k & 1) != 0 && SameCaseless(text + i + k, word_)) return i + k;
        if ((leads >> k & 1) != 0 && MakerAt(text, size, i + k)) return i + k;
        bits &= bits - 1;
      }
      i += 32;
    }
  }
#endif
  for (; i < end; ++i) {
    if (fits && i <= last && (text[i + p.a] | p.maskA) == p.byteA && (text[i + p.b] | p.maskB) == p.byteB &&
        SameCaseless(text + i, word_))
      return i;
    const uint8_t b = text[i];
    if ((leadLow_[b & 0xF] & leadHigh_[b >> 4]) != 0 && MakerAt(text, size, i)) return i;
  }
  return end;
}

}  // namespace mvsearch
