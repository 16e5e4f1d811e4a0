/*
 * Checks the Merkle tree and the snapshots built on it against a second, recursive implementation
 * and against pinned hashes. The reference functions compute roots and paths by splitting ranges;
 * the tests compare them with the module's results and then alter paths to see that verification
 * fails. Record hashes come from a running number, so leaves are repeatable and any tree can be
 * extended by one. The later tests seal short runs of entries and pin the canonical body and its
 * hash.
 */
#include "zeledge/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "zeledge/book.h"
#include "zeledge/canonical.h"

namespace zeledge {
namespace {

using platform::Digest;
using snapshot::build;
using snapshot::leaf_hash;
using snapshot::merkle_path;
using snapshot::merkle_root;
using snapshot::node_hash;
using snapshot::verify_path;

const std::string ONES(64, '1');
const std::string TWOS(64, '2');

// An independent RFC 6962 Merkle Tree Hash and audit path, written from the
// recursive definition (split at the largest power of two below n) rather
// than level by level as the module does.
std::string raw(const Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

Digest ref_sha(const std::string& bytes) {
  return platform::sha256(bytes);
}

// Gives the largest power of two strictly below n, for n of 2 or more. For 5, k goes 1, 2, 4 and
// stops because 8 is not below 5; for 4 it stops at 2, which splits the range evenly.
std::size_t split_point(std::size_t n) {
  std::size_t k = 1;
  while (k * 2 < n) {
    k *= 2;
  }
  return k;
}

// Subtree hashes are memoised per leaf list so that every path of every
// tree stays cheap to recompute.
using Memo = std::map<std::pair<std::size_t, std::size_t>, Digest>;

// Hashes the half-open range [lo, hi), which must not be empty, since an empty range would recurse
// without end. The leaves are already hashed, so a range of one returns its leaf as it is. For
// five leaves the root joins the subtree [0, 4) with leaf 4 itself. The 0x01 byte in front of a
// node keeps it distinct from a leaf, which starts with 0x00.
Digest ref_mth(const std::vector<Digest>& d, std::size_t lo, std::size_t hi, Memo* memo = nullptr) {
  if (hi - lo == 1) {
    return d[lo];
  }
  if (memo != nullptr) {
    auto it = memo->find({lo, hi});
    if (it != memo->end()) {
      return it->second;
    }
  }
  std::size_t k = split_point(hi - lo);
  Digest out = ref_sha(std::string(1, '\x01') + raw(ref_mth(d, lo, lo + k, memo)) + raw(ref_mth(d, lo + k, hi, memo)));
  if (memo != nullptr) {
    (*memo)[{lo, hi}] = out;
  }
  return out;
}

// Here m counts from lo, not from the start of the list. The sibling is added after the recursive
// call, so steps run from the leaf up to the root. For leaf 2 of three, k is 2, the call on [2, 3)
// adds nothing, and the hash of [0, 2) follows as "L".
void ref_path(const std::vector<Digest>& d, std::size_t m, std::size_t lo, std::size_t hi, MerklePath& out,
              Memo& memo) {
  if (hi - lo == 1) {
    return;
  }
  std::size_t k = split_point(hi - lo);
  if (m < k) {
    ref_path(d, m, lo, lo + k, out, memo);
    out.push_back({platform::to_hex(ref_mth(d, lo + k, hi, &memo)), "R"});
  } else {
    ref_path(d, m - k, lo + k, hi, out, memo);
    out.push_back({platform::to_hex(ref_mth(d, lo, lo + k, &memo)), "L"});
  }
}

std::string record_hash_of(std::size_t i) {
  return platform::sha256_hex("record " + std::to_string(i));
}

Digest ref_leaf(const std::string& record_hash) {
  // The count and character form is needed, because the literal "\0" would convert to an empty
  // string and lose the prefix.
  return ref_sha(std::string(1, '\0') + platform::from_hex(record_hash));
}

TEST(Merkle, PublishedVectors) {
  EXPECT_EQ(merkle_root({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The root of an empty tree is the hash of empty input, with neither prefix byte.
  EXPECT_EQ(snapshot::EMPTY_ROOT, platform::sha256_hex(""));
  Digest a = leaf_hash(ONES);
  EXPECT_EQ(platform::to_hex(a), "4635e1fa62a599a7880a8d14a56f720a1d40f6e5448ab5a5e39bedc8bd87fa8e");
  Digest b = leaf_hash(TWOS);
  EXPECT_EQ(merkle_root({a, b}), "cc15b132263fd4fd2748c0e7cb9e1c4ad0afe70fcf9382ee644c4da8af0286a5");
}

TEST(Merkle, SmallTreesHaveTheDocumentedShape) {
  std::vector<Digest> l;
  for (std::size_t i = 0; i < 5; ++i) {
    l.push_back(leaf_hash(record_hash_of(i)));
  }
  // One leaf is its own root, with no path.
  EXPECT_EQ(merkle_root({l[0]}), platform::to_hex(l[0]));
  EXPECT_TRUE(merkle_path({l[0]}, 0).empty());
  // Two leaves.
  std::vector<Digest> two(l.begin(), l.begin() + 2);
  EXPECT_EQ(merkle_root(two), platform::to_hex(ref_sha("\x01" + raw(l[0]) + raw(l[1]))));
  EXPECT_EQ(merkle_path(two, 0), (MerklePath{{platform::to_hex(l[1]), "R"}}));
  EXPECT_EQ(merkle_path(two, 1), (MerklePath{{platform::to_hex(l[0]), "L"}}));
  // Three leaves: the third is carried up unchanged at the first level.
  std::vector<Digest> three(l.begin(), l.begin() + 3);
  EXPECT_EQ(merkle_root(three), platform::to_hex(node_hash(node_hash(l[0], l[1]), l[2])));
  // One step is enough: leaf 2 has no sibling at the first level, so its path begins with the node
  // over the first two.
  EXPECT_EQ(merkle_path(three, 2), (MerklePath{{platform::to_hex(node_hash(l[0], l[1])), "L"}}));
  // Five leaves: the fifth adds one step, at the top.
  EXPECT_EQ(merkle_path(l, 4).size(), 1u);
}

TEST(Merkle, PathOutOfRangeIsAnIndexError) {
  std::vector<Digest> l = {leaf_hash(ONES), leaf_hash(TWOS)};
  // Just below and just above the valid range of 0 to 1. The index is signed, so -1 arrives as -1,
  // which the message must show.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{2}}) {
    try {
      merkle_path(l, bad);
      ADD_FAILURE() << bad;
    } catch (const IndexOutOfRangeError& e) {
      EXPECT_STREQ(e.kind(), "IndexError");
      EXPECT_EQ(std::string(e.what()), "leaf index " + std::to_string(bad) + " out of range for 2 leaves");
    }
  }
  // An empty tree has no valid index, so even 0 is refused.
  EXPECT_THROW(merkle_path({}, 0), IndexOutOfRangeError);
}

// Trees of 1 to 512 leaves, in shards of 32 sizes so that the runner can
// spread them over cores.
class EveryTree : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryTree, EveryPathVerifiesAndNoAlteredPathDoes) {
  // Shard 0 covers sizes 1 to 32, shard 1 sizes 33 to 64, and shard 15 sizes 481 to 512.
  std::size_t first = GetParam() * 32 + 1;
  std::vector<std::string> hashes;
  std::vector<Digest> leaves;
  // Fills in first - 1 leaves, so that the main loop can add one leaf per size and reach n leaves
  // in round n.
  for (std::size_t i = 0; i + 1 < first; ++i) {
    hashes.push_back(record_hash_of(i));
    leaves.push_back(ref_leaf(hashes.back()));
  }
  for (std::size_t n = first; n < first + 32; ++n) {
    hashes.push_back(record_hash_of(n - 1));
    leaves.push_back(ref_leaf(hashes.back()));
    ASSERT_EQ(leaf_hash(hashes.back()), leaves.back());
    Memo memo;
    std::string root = merkle_root(leaves);
    ASSERT_EQ(root, platform::to_hex(ref_mth(leaves, 0, n, &memo))) << n;
    // All paths are computed in one call here and compared below with the reference, then on a
    // sample with the single-path function.
    std::vector<MerklePath> paths = snapshot::merkle_paths(leaves);
    ASSERT_EQ(paths.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const MerklePath& path = paths[i];
      MerklePath expect;
      ref_path(leaves, i, 0, n, expect, memo);
      ASSERT_EQ(path, expect) << n << " " << i;
      // The single-path walk is O(n) per call: all of it for small trees,
      // the edges and powers of two for the large ones.
      bool sample = n <= 128 || i == 0 || i == n - 1 || (i & (i - 1)) == 0 || i % 97 == 0;
      // The test (i & (i - 1)) == 0 in the sample holds for powers of two and for 0, the places
      // where the splits fall.
      if (sample) {
        ASSERT_EQ(merkle_path(leaves, static_cast<std::int64_t>(i)), expect) << n << " " << i;
      }
      ASSERT_TRUE(verify_path(hashes[i], path, root)) << n << " " << i;
      // Another leaf's record hash never verifies on this path.
      if (n > 1) {
        // The neighbour wraps round at the end. With a single leaf it would be the same leaf,
        // hence the guard on n.
        ASSERT_FALSE(verify_path(hashes[(i + 1) % n], path, root)) << n << " " << i;
      }
      for (std::size_t s = 0; s < path.size(); ++s) {
        MerklePath flipped = path;
        // Swapping the side changes the order in which the two hashes are joined, so a correct
        // sibling on the wrong side must fail.
        flipped[s].side = flipped[s].side == "L" ? "R" : "L";
        ASSERT_FALSE(verify_path(hashes[i], flipped, root)) << n << " " << i << " side " << s;
        // One bit of the step, a different one for each (n, i, s).
        std::size_t bit = (n * 31 + i * 7 + s * 13) % 256;
        // The flip works on decoded bytes. For n = 5, i = 2, s = 1 the bit is 155 + 14 + 13 = 182,
        // which is bit 6 of byte 22.
        std::string bytes = platform::from_hex(path[s].hash);
        bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
        MerklePath changed = path;
        changed[s].hash = platform::to_hex(bytes);
        ASSERT_FALSE(verify_path(hashes[i], changed, root)) << n << " " << i << " bit " << bit;
      }
    }
  }
}

// Range excludes its end, so the parameters are 0 to 15. Together with the 32 sizes per shard this
// reaches 512; changing one number without the other leaves out sizes or adds more.
INSTANTIATE_TEST_SUITE_P(Merkle, EveryTree, ::testing::Range<std::size_t>(0, 16));

TEST(Merkle, EveryBitOfEveryStepMatters) {
  for (std::size_t n : {2u, 3u, 5u, 8u, 13u, 100u}) {
    std::vector<std::string> hashes;
    std::vector<Digest> leaves;
    for (std::size_t i = 0; i < n; ++i) {
      hashes.push_back(record_hash_of(i));
      leaves.push_back(leaf_hash(hashes.back()));
    }
    std::string root = merkle_root(leaves);
    // First, middle and last leaf. For n = 2 the last two coincide, which only repeats the check.
    for (std::size_t i : {std::size_t{0}, n / 2, n - 1}) {
      MerklePath path = merkle_path(leaves, static_cast<std::int64_t>(i));
      for (std::size_t s = 0; s < path.size(); ++s) {
        std::string bytes = platform::from_hex(path[s].hash);
        // EveryTree flips one bit per step over many trees; here all 256 bits of a step are tried
        // on a few trees.
        for (std::size_t bit = 0; bit < 256; ++bit) {
          std::string b = bytes;
          b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1 << (bit % 8)));
          MerklePath changed = path;
          changed[s].hash = platform::to_hex(b);
          ASSERT_FALSE(verify_path(hashes[i], changed, root)) << n << " " << i << " " << s << " " << bit;
        }
      }
      // Dropping or adding a step breaks it too.
      if (!path.empty()) {
        // Without its last step the path ends at a child of the root. For two leaves nothing is
        // left, and the leaf hash itself is compared with the root.
        MerklePath shorter(path.begin(), path.end() - 1);
        EXPECT_FALSE(verify_path(hashes[i], shorter, root));
      }
      MerklePath longer = path;
      // The extra step is well formed, so it is hashed in and moves the result past the root.
      longer.push_back({hashes[0], "R"});
      EXPECT_FALSE(verify_path(hashes[i], longer, root));
    }
  }
}

TEST(Merkle, MalformedInputIsRefused) {
  std::vector<Digest> l = {leaf_hash(ONES), leaf_hash(TWOS)};
  std::string root = merkle_root(l);
  // Not hex, an odd number of digits, 33 bytes in place of 32, and empty.
  const std::string bad_hashes[] = {"zz" + std::string(62, '0'), std::string(63, '0'), std::string(66, '0'), ""};
  for (const std::string& bad : bad_hashes) {
    EXPECT_THROW(verify_path(ONES, {{bad, "R"}}, root), InvalidValueError) << bad;
    EXPECT_THROW(leaf_hash(bad), InvalidValueError) << bad;
  }
  // Any side other than "L" puts the sibling on the right.
  EXPECT_TRUE(verify_path(ONES, {{platform::to_hex(l[1]), "right"}}, root));
  // A well-formed path that misses the root gives false, while malformed hex above throws, so
  // callers can tell the two apart.
  EXPECT_FALSE(verify_path(ONES, {{platform::to_hex(l[1]), "R"}}, std::string(64, '0')));
}

TEST(Merkle, PathJsonRoundTrip) {
  MerklePath path = {{ONES, "L"}, {TWOS, "R"}};
  Json j = snapshot::path_to_json(path);
  EXPECT_EQ(j.dump(), "[{\"hash\":\"" + ONES + "\",\"side\":\"L\"},{\"hash\":\"" + TWOS + "\",\"side\":\"R\"}]");
  EXPECT_EQ(snapshot::path_from_json(j), path);
  // In turn: an object where an array is expected, a step without its side, a hash that is not a
  // string, and a step with an unknown member.
  for (const char* bad : {R"({"hash": "x", "side": "L"})", R"([{"hash": "x"}])", R"([{"hash": 1, "side": "L"}])",
                          R"([{"hash": "x", "side": "L", "extra": 1}])"}) {
    EXPECT_THROW(snapshot::path_from_json(Json::parse(bad)), InvalidValueError) << bad;
  }
}

// Both ends are included, so 5 to 9 gives five entries. Each entry gets its sequence number and
// record hash, and the other fields keep their defaults.
std::vector<Entry> run_of(std::int64_t from, std::int64_t to) {
  std::vector<Entry> out;
  for (std::int64_t s = from; s <= to; ++s) {
    Entry e;
    e.seq = s;
    e.record_hash = record_hash_of(static_cast<std::size_t>(s));
    out.push_back(e);
  }
  return out;
}

TEST(Snapshot, BuildSealsTheRun) {
  auto sealed = build("urn:zeledge:member:alpha", run_of(5, 9), 3, std::string(64, 'a'), "2026-07");
  const Snapshot& s = sealed.snapshot;
  EXPECT_EQ(s.member_id, "urn:zeledge:member:alpha");
  EXPECT_EQ(s.seq, 3);
  EXPECT_EQ(s.prev_snapshot, std::string(64, 'a'));
  EXPECT_EQ(s.from_seq, 5);
  EXPECT_EQ(s.to_seq, 9);
  EXPECT_EQ(s.record_count, 5);
  EXPECT_EQ(s.period, "2026-07");
  ASSERT_EQ(sealed.leaves.size(), 5u);
  EXPECT_EQ(s.root, platform::to_hex(ref_mth(sealed.leaves, 0, 5)));
  for (std::size_t i = 0; i < 5; ++i) {
    // Leaf 0 belongs to sequence number 5, the start of the run, and not to record 0.
    EXPECT_EQ(sealed.leaves[i], ref_leaf(record_hash_of(5 + i)));
  }
}

TEST(Snapshot, EmptyRunIsRefused) {
  try {
    build("urn:zeledge:member:alpha", {}, 0, std::string(snapshot::SNAPSHOT_GENESIS), "p");
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "a snapshot is never emitted for an empty period \xE2\x80\x94 silence is free");
  }
}

TEST(Snapshot, BodyAndHash) {
  // The entry sets only its record hash. Its default sequence number shows up as 0 in both
  // from_seq and to_seq of the expected body.
  auto sealed = build("urn:zeledge:member:alpha", {[] {
                        Entry e;
                        e.record_hash = ONES;
                        return e;
                      }()},
                      0, std::string(snapshot::SNAPSHOT_GENESIS), "2026-07");
  const Snapshot& s = sealed.snapshot;
  // With one entry the root is the leaf hash of that record, the same figure as in
  // PublishedVectors.
  EXPECT_EQ(s.root, "4635e1fa62a599a7880a8d14a56f720a1d40f6e5448ab5a5e39bedc8bd87fa8e");
  std::string canonical =
      "{\"from_seq\":0,\"member_id\":\"urn:zeledge:member:alpha\",\"period\":\"2026-07\",\"prev_snapshot\":\"" +
      std::string(64, '0') + "\",\"record_count\":1,\"root\":\"" + s.root +
      "\",\"seq\":0,\"snapshot_schema\":\"VIZAVAVO_SNAPSHOT_V1\",\"to_seq\":0}";
  // The canonical form sorts the keys, while body() keeps its own order, which is checked
  // separately below.
  EXPECT_EQ(canonical_bytes(s.body()), canonical);
  // sha256sum of VIZAVAVO:SNAPSHOT:V1 followed by the canonical body above.
  EXPECT_EQ(s.snapshot_hash(), "dc2cfd8f7b25daa8f90e5e528ac19477660dcfd241f667da9268b020aba9ef68");
  // The body keeps the field order of the snapshot, schema first.
  std::vector<std::string> keys;
  Json body = s.body();
  for (auto it = body.begin(); it != body.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot_schema", "member_id", "seq", "prev_snapshot", "root",
                                            "record_count", "from_seq", "to_seq", "period"}));
  // A copy that differs in its period alone must hash differently, so a sealed root cannot be
  // moved to another month under the same hash.
  Snapshot other = s;
  other.period = "2026-08";
  EXPECT_NE(other.snapshot_hash(), s.snapshot_hash());
}

}  // namespace
}  // namespace zeledge
