#include "tools/search/mvcasefold.h"

#include "tools/common/mvutf8.h"

namespace mvsearch {
namespace {

// A run of capitals whose small form is at a fixed distance.
struct ShiftRange {
  uint32_t first, last;
  int32_t delta;
};
constexpr ShiftRange kShifted[] = {
    {0x41, 0x5A, 0x20},     {0xC0, 0xD6, 0x20},     {0xD8, 0xDE, 0x20},     {0x386, 0x386, 0x26},
    {0x388, 0x38A, 0x25},   {0x38C, 0x38C, 0x40},   {0x38E, 0x38F, 0x3F},   {0x391, 0x3A1, 0x20},
    {0x3A3, 0x3AB, 0x20},   {0x3C2, 0x3C2, 1},      {0x400, 0x40F, 0x50},   {0x410, 0x42F, 0x20},
    {0x4C0, 0x4C0, 0x0F},   {0x531, 0x556, 0x30},   {0x1E9E, 0x1E9E, -0x1DBF}, {0xFF21, 0xFF3A, 0x20},
    {0x178, 0x178, -0x79},
};
// A run where capitals and small letters alternate: capital at even (or odd) code points.
struct PairRange {
  uint32_t first, last;  // first is a capital
};
constexpr PairRange kPaired[] = {
    {0x100, 0x12F}, {0x132, 0x137}, {0x139, 0x148}, {0x14A, 0x177}, {0x179, 0x17E}, {0x3D8, 0x3EF},
    {0x460, 0x481}, {0x48A, 0x4BF}, {0x4C1, 0x4CE}, {0x4D0, 0x52F}, {0x1E00, 0x1E95}, {0x1EA0, 0x1EFF},
};

}  // namespace

uint32_t FoldCodePoint(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp;
  for (const ShiftRange& r : kShifted)
    if (cp >= r.first && cp <= r.last) return static_cast<uint32_t>(static_cast<int32_t>(cp) + r.delta);
  for (const PairRange& r : kPaired)
    if (cp >= r.first && cp <= r.last) return ((cp - r.first) % 2 == 0) ? cp + 1 : cp;
  return cp;
}

namespace {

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

}  // namespace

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
    Encode(FoldCodePoint(cp), out);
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
int Commonness(uint8_t c) {
  static constexpr const char kByFrequency[] = "eatoinsrhldcumfpgwybvkxjqz";
  if (c == ' ' || c == '.' || c == '_' || c == '-') return 40;
  if (c >= '0' && c <= '9') return 30;
  for (int i = 0; kByFrequency[i] != '\0'; ++i)
    if (kByFrequency[i] == c) return 26 - i;
  return 0;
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
