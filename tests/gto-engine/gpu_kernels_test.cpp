// The compute shaders on the machine's Vulkan device (lavapipe here) against the processor
// engine: terminal values against a pairwise brute force, prefix sums at H = 64, 16-bit
// packing against the processor's 16-bit store, and whole passes over a small iso spot
// recorded here level by level (evaluation, best response, one DCFR iteration).
#include "batch_fixtures.h"
#include "gpu_support.h"
#include "solver_fixtures.h"

#include "gto-engine/src/cfr/best_response.h"
#include "gto-engine/src/gpu/kernels.h"
#include "gto-engine/src/gpu/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace gto::gpu;
using namespace solver_fixtures;

namespace {

// The fourteen buffers, one bind group, the pipelines asked for and a list of commands.
struct Rig {
    // Declared first, so it is destroyed last: members go in reverse order, and the pipelines,
    // buffers and bind group below are released before the device that made them.
    Device dev;
    BindGroupLayout layout;
    std::vector<ComputePipeline> pipes;  // indexed by kernel id (invalid where not made)
    // Bytes between neighbouring records in the two uniform buffers. Both come from
    // uniform_slot_stride with the device's minimum offset alignment, because dispatches pick a
    // record by a dynamic offset.
    std::uint64_t istride = 0, dstride = 0;
    std::vector<Buffer> buf;  // by binding
    BindGroup group;
    std::vector<IterParams> iters;
    std::vector<DispParams> slots;
    // One recorded dispatch. iter and slot are indices into iters and slots, not byte offsets; run
    // multiplies them by the strides. x, y and z are workgroup counts.
    struct Cmd {
        Kernel k;
        std::uint32_t iter, slot, x, y, z;
    };
    std::vector<Cmd> cmds;
    DeviceErrorSink sink;

    explicit Rig(Device d) : dev(std::move(d)) {}

    // Gives null when the device can't be created, which RIG_OR_SKIP and the tests that call make
    // directly turn into a failure.
    static std::unique_ptr<Rig> make(const Adapter& adapter) {
        auto d = Device::create(adapter);
        if (!d) return nullptr;
        auto r = std::make_unique<Rig>(std::move(d).value());
        // The handler keeps a raw pointer to the sink, so the Rig must not move afterwards. That
        // is why it is built on the heap first and handed out as a unique_ptr.
        r->dev.set_error_handler([s = &r->sink](const DeviceError& e) { on_device_error(*s, e); });
        r->layout = create_cfr_layout(r->dev);
        r->istride = uniform_slot_stride(32, r->dev.limits().min_uniform_offset_alignment);
        r->dstride = uniform_slot_stride(16, r->dev.limits().min_uniform_offset_alignment);
        r->buf.resize(14);
        return r;
    }
    // Each kernel is requested in a list of one, so element 0 of the result is that kernel's
    // pipeline and can be stored under its id. Kernels left out keep an empty entry and must not
    // be passed to cmd before run.
    void pipelines(std::span<const std::uint32_t> words, std::initializer_list<Kernel> ks) {
        pipes.resize(9);
        for (Kernel k : ks) {
            const Kernel one[] = {k};
            pipes[std::size_t(k)] = std::move(create_cfr_pipelines(dev, layout, words, one)[0]);
        }
    }
    // Rounds the size up to whole 32-bit words, with one word as the minimum: 5 bytes become 8 and
    // 0 becomes 4. A buffer already at this binding is replaced and its contents are lost; run
    // picks up the new one when it builds the bind group.
    void storage(std::uint32_t binding, std::uint64_t bytes) {
        buf[binding] = dev.create_buffer(fmt::format("b{}", binding), std::max<std::uint64_t>((bytes + 3) / 4 * 4, 4), kUsageS);
    }
    // Sizes the buffer to the vector, so a later call with a different length replaces it rather
    // than writing into the old one. An empty vector still leaves a one-word buffer, with nothing
    // uploaded.
    template <typename T>
    void write(std::uint32_t binding, const std::vector<T>& v) {
        storage(binding, v.size() * sizeof(T));
        if (!v.empty()) dev.queue_write(buf[binding], 0, std::as_bytes(std::span<const T>(v)));
    }
    // The bind group lists bindings 2 to 13 whatever kernels run, so those a test doesn't use get
    // a one-word placeholder. Bindings 0 and 1 are the uniforms that run creates itself.
    void fill_missing() {
        for (std::uint32_t b = 2; b < 14; ++b)
            if (!buf[b].valid()) storage(b, 4);
    }
    // Slots are only appended, also across runs, so an index handed out earlier stays valid; run
    // uploads the whole list again each time.
    std::uint32_t slot(DispParams p) {
        slots.push_back(p);
        return std::uint32_t(slots.size() - 1);
    }
    // Records one dispatch over a range of the index table; an empty range adds neither a slot nor
    // a command. The value a reaches the shader as the third parameter word: for Pack and Unpack,
    // 0 selects the regrets and 1 the strategy sums.
    void cmd(Kernel k, std::uint32_t iter, Range r, std::uint32_t x, std::uint32_t a = 0) {
        if (r.cnt == 0) return;
        const std::uint32_t s = slot({r.off, r.cnt, a, 0});
        // Poff spreads the list itself over x, 64 entries to a group, so 65 entries take 2 groups.
        // The other kernels take x from the caller, usually to cover hands or row values, and put
        // the list length into y and z.
        if (k == Kernel::Poff)
            cmds.push_back({k, iter, s, (r.cnt + 63) / 64, 1, 1});
        else
            cmds.push_back({k, iter, s, x, list_y(r.cnt), list_z(r.cnt)});
    }
    // Uploads the uniforms, binds everything and runs the commands in one submission.
    void run() {
        fill_missing();
        // At least one record's space is kept in each buffer, since the bind entries below cover
        // 32 and 16 bytes even when no record was added.
        std::vector<std::byte> ib(std::max<std::size_t>(iters.size(), 1) * istride), db(std::max<std::size_t>(slots.size(), 1) * dstride);
        // Record i starts at i * istride, the same product the dispatch loop passes as its offset.
        // The literal sizes 32 and 16 have to agree with the sizes given to uniform_slot_stride in
        // make and with the bind entries below.
        for (std::size_t i = 0; i < iters.size(); ++i) std::memcpy(ib.data() + i * istride, &iters[i], 32);
        for (std::size_t i = 0; i < slots.size(); ++i) std::memcpy(db.data() + i * dstride, &slots[i], 16);
        buf[0] = dev.create_buffer("iter", ib.size(), kUsageU);
        buf[1] = dev.create_buffer("disp", db.size(), kUsageU);
        dev.queue_write(buf[0], 0, ib);
        dev.queue_write(buf[1], 0, db);
        std::vector<BindEntry> e;
        // The uniform entries expose a single record at offset 0; the dynamic offsets of a
        // dispatch slide that window to the record it needs.
        e.push_back({0, &buf[0], 0, 32});
        e.push_back({1, &buf[1], 0, 16});
        for (std::uint32_t b = 2; b < 14; ++b) e.push_back({b, &buf[b], 0, 0});
        // The group is built again on each run, because the two uniform buffers are new every time
        // and write or storage may have replaced others in between.
        group = dev.create_bind_group(layout, e);
        CommandList list = dev.begin_commands();
        // Dispatches go into the list in the order cmd recorded them. The callers depend on that,
        // since later kernels read rows that earlier ones wrote.
        for (const Cmd& c : cmds) {
            const std::uint32_t offs[2] = {std::uint32_t(c.iter * istride), std::uint32_t(c.slot * dstride)};
            list.dispatch(pipes[std::size_t(c.k)], group, offs, c.x, c.y, c.z);
        }
        dev.submit(std::move(list));
        dev.wait_idle();
        // Only the commands are dropped. iters and slots stay, so a test can record more work on
        // the same iteration record, as the packing tests do, or assign new iters before the next
        // run.
        cmds.clear();
    }
    // Copies the entire buffer into a mappable one. The result can be longer than what was
    // written, because storage rounds sizes up, so callers compare only the length they expect. If
    // mapping fails the vector comes back full of zeros.
    template <typename T>
    std::vector<T> read(std::uint32_t binding) {
        const Buffer& b = buf[binding];
        Buffer back = dev.create_buffer("back", b.size(), kUsageMR);
        CommandList list = dev.begin_commands();
        list.copy_buffer(b, 0, back, 0, b.size());
        dev.submit(std::move(list));
        auto bytes = dev.map_read(back, 0, b.size());
        std::vector<T> out(b.size() / sizeof(T));
        if (bytes) std::memcpy(out.data(), bytes.value().data(), out.size() * sizeof(T));
        return out;
    }
};

// Expands to declarations, so it belongs at the top level of a test body. It leaves rig as a
// unique_ptr; an adapter that yields no device fails the test instead of skipping it.
#define RIG_OR_SKIP(rig)                                  \
    GPU_ADAPTER_OR_SKIP(rig##_adapter);                   \
    auto rig = Rig::make(rig##_adapter);                  \
    ASSERT_TRUE(rig) << "no device on the adapter";

// The tolerance is absolute while |b| is at most 1 and relative above that: with tol 1e-5 and b =
// 20 the two may differ by 2e-4.
bool near(double a, double b, double tol) { return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b)); }

// 64 hands per player on 2c 7d 9h, some holding the turn Js or river 3s (they meet the
// runout: stored strength 0).
std::vector<WeightedCombo> sixty_four(int shift) {
    // The shift changes both the start of the inner loop and the first card, so the two players
    // get different lists from the same deck.
    std::vector<WeightedCombo> out;
    const std::vector<Card> flop = polar_flop();
    std::vector<Card> deck;
    for (Card c = 0; c < 52; ++c)
        if (std::find(flop.begin(), flop.end(), c) == flop.end()) deck.push_back(c);
    // The first card's index is scrambled by a * 7 and is unrelated to b, so the two can coincide:
    // with shift 0 and a = 1 the first card is deck[7], and b runs 2, 7, 12, so the second hand is
    // deck[7] twice. The next loop removes such entries.
    for (std::size_t a = 0; a < deck.size() && out.size() < 64; ++a)
        for (std::size_t b = a + 1 + std::size_t(shift); b < deck.size() && out.size() < 64; b += 5)
            out.push_back({1.0f, deck[(a * 7 + std::size_t(shift)) % deck.size()], deck[b]});
    // Drop pairs with a repeated card, keep the first 64 distinct hands.
    std::vector<WeightedCombo> clean;
    // Order is kept, and a pair counts as a duplicate with its cards either way round.
    for (const auto& h : out) {
        if (h.c1 == h.c2) continue;
        bool dup = false;
        for (const auto& g : clean) dup |= (g.c1 == h.c1 && g.c2 == h.c2) || (g.c1 == h.c2 && g.c2 == h.c1);
        if (!dup) clean.push_back(h);
    }
    // Refills what the clean-up removed, walking the pairs in deck order. The outer loop has no
    // bound on a; it ends because a deck of 49 cards has 1176 pairs, far more than 64.
    for (std::size_t a = 0; clean.size() < 64; ++a)
        for (std::size_t b = a + 1; b < deck.size() && clean.size() < 64; ++b) {
            bool dup = false;
            for (const auto& g : clean)
                dup |= (g.c1 == deck[a] && g.c2 == deck[b]) || (g.c1 == deck[b] && g.c2 == deck[a]);
            if (!dup) clean.push_back({1.0f, deck[a], deck[b]});
        }
    return clean;
}

}  // namespace

TEST(GpuKernels, TerminalValuesAndPrefixSumsAgainstBruteForce) {
    RIG_OR_SKIP(rig);
    const gto::Solver s = build(polar_river_tree(100, 50), polar_flop(), sixty_four(0), sixty_four(2));
    ASSERT_EQ(s.oop.size(), 64u);
    ASSERT_EQ(s.ip.size(), 64u);
    const GpuLayout l = plan_gpu_layout(s, 1ull << 30, RowMode::Resident, false, 1ull << 30).value();
    // Blocks hold 32 hands, so 64 hands fill two. The prefix at k = 64 is looked up in block 64 >>
    // 5 = 2, which makes a third block entry necessary.
    ASSERT_EQ(l.constants.nblk, 3u);
    // Both lists hold hands that meet the runout, so the zero-strength rule is exercised.
    ASSERT_GT(l.itab[l.constants.off_z + 0], 0u);
    ASSERT_GT(l.itab[l.constants.off_z + 1], 0u);
    rig->pipelines(specialization_words(l.constants, l.regret_floats, true),
                   {Kernel::Pblk, Kernel::Pcard, Kernel::Poff, Kernel::Term});
    const std::size_t H = 64;
    // A fixed seed keeps the random reaches the same from run to run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // Two rows of H floats per working row, player 0 first: hand h of player q in working row w
    // sits at (w * 2 + q) * H + h. Values need only one row per working row, since a pass computes
    // the traverser's side alone.
    std::vector<float> reach(2 * H * l.work_rows);
    for (float& x : reach) x = u(rng);
    rig->write(kBindItab, l.itab);
    rig->write(kBindFtab, l.ftab);
    rig->write(kBindReach, reach);
    rig->storage(kBindCfv, 4 * H * l.work_rows);
    rig->storage(kBindPref, 4 * l.pref_rows * l.pref_stride);
    const Range terms = l.segments[0].terminals;
    for (std::uint32_t p = 0; p < 2; ++p) {
        // The record holds the traverser, the flags, and then the positive discount, the negative
        // discount and the strategy weight. With no flags and factors of 1 nothing but the
        // traverser matters to these four kernels.
        rig->iters = {{p, 0, 1, 1, 1}};
        // The prefix kernels are recorded before Term, the same order record_pass uses. One group
        // in x is enough for Term here, as 64 hands fill exactly one group of 64.
        rig->cmd(Kernel::Pblk, 0, terms, 1);
        rig->cmd(Kernel::Pcard, 0, terms, 1);
        rig->cmd(Kernel::Poff, 0, terms, 1);
        rig->cmd(Kernel::Term, 0, terms, 1);
        rig->run();
        ASSERT_TRUE(check_device_error(rig->sink).ok()) << check_device_error(rig->sink).error().display();
        const std::vector<float> cfv = rig->read<float>(kBindCfv);
        const std::vector<float> pref = rig->read<float>(kBindPref);
        const Player pl = p == 0 ? Player::Oop : Player::Ip;
        const auto& own = list_of(s, pl);
        const auto& opp = list_of(s, gto::other(pl));
        for (std::uint32_t t = 0; t < terms.cnt; ++t) {
            const std::uint32_t node = l.itab[terms.off + t];
            // Node records in the index table are 10 words long. Word 8 is the working row, word 6
            // the terminal's row in the prefix buffer, and word 7, used further down, selects the
            // showdown's sorted order.
            const std::uint32_t wid = l.itab[10 * node + 8], tidx = l.itab[10 * node + 6];
            // The opponent's row, not the traverser's: for working row 3 and traverser 0 it starts
            // at (3 * 2 + 1) * 64 = 448.
            const float* opp_reach = &reach[(wid * 2 + (1 - p)) * H];
            for (std::size_t h = 0; h < H; ++h) {
                // mass adds up |pay| times reach over the opponent's hands, including pairs that
                // don't count. It only sets the allowed error: a mass of 1600 permits about
                // 0.0016.
                double want = 0.0, mass = 0.0;
                for (std::size_t o = 0; o < H; ++o) {
                    bool counts = false;
                    const double pay = terminal_payoff(s, node, pl, own[h], opp[o], counts);
                    // A traverser hand that meets the runout has rank 0 and must come out as zero
                    // at a showdown, so none of its pairs is counted. Folds aren't subject to
                    // this, as no strengths are compared there.
                    if (s.tree.nodes[node].kind == gto::NodeKind::Showdown && runout_rank(s, node, own[h]) == 0)
                        counts = false;
                    if (counts) want += double(opp_reach[o]) * pay;
                    mass += double(opp_reach[o]) * std::fabs(pay);
                }
                // f32 sums of the whole opponent mass: the error scales with that mass.
                ASSERT_LE(std::fabs(cfv[wid * H + h] - want), 1e-6 * mass + 1e-6) << "node " << node << " player " << p << " hand " << h
                                                               << ": " << cfv[wid * H + h] << " vs " << want;
            }
            // P(k) for every k from 0 to H, H = 64 using the third block.
            if (s.tree.nodes[node].kind != gto::NodeKind::Showdown) continue;
            // Each runout key has two orders, one per traverser. The one stored for traverser p
            // ranks the opponent's hands, which is why its entries index opp_reach below.
            const std::uint32_t key = l.itab[10 * node + 7] * 2 + p;
            const float* row = &pref[tidx * l.pref_stride];
            double run = 0.0;
            // P(k) is the reach of the first k hands in sorted order, so it is compared before
            // hand k is added, and P(0) must be 0. The shader's value is in two parts, an offset
            // for the block and a sum inside it: P(40) is row[pl + 1] + row[40].
            for (std::size_t k = 0; k <= H; ++k) {
                const double got = double(row[l.constants.pl + (k >> 5)]) + double(row[k]);
                ASSERT_TRUE(near(got, run, 1e-5)) << "P(" << k << ")";
                if (k < H) run += opp_reach[l.itab[l.constants.off_sort + key * H + k]];
            }
            // The entry after the last block offset holds the sum over all 64 hands, which is what
            // run has reached once the loop ends.
            EXPECT_TRUE(near(row[l.constants.pl + l.constants.nblk], run, 1e-5));
        }
    }
}

TEST(GpuKernels, PackAndUnpackMatchTheProcessorHalfStore) {
    RIG_OR_SKIP(rig);
    // Rows: odd, a full workgroup, longer than one, a single value, all zeros, tiny values.
    const std::vector<std::uint64_t> lens = {5, 64, 131, 1, 7, 9};
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 50.0f);
    std::vector<std::vector<float>> rows;
    for (std::size_t r = 0; r < lens.size(); ++r) {
        std::vector<float> row(lens[r]);
        for (float& x : row) x = r == 4 ? 0.0f : r == 5 ? g(rng) * 1e-20f : g(rng);
        rows.push_back(row);
    }
    // The processor's store serves as the reference. It packs the same rows and supplies the
    // halves, scales and decoded values for the comparisons below.
    gto::HalfRegrets cpu(lens);
    std::vector<float> work;
    std::vector<std::uint32_t> itab;  // pnode records at 0, then the list
    std::uint64_t word = 0;
    for (std::size_t r = 0; r < lens.size(); ++r) {
        cpu.write_node(r, rows[r]);
        // One pnode record is four words: first float, length, first packed word, scale index. The
        // row of 131 values follows rows of 5 and 64, so its record is {69, 131, 35, 2}, the 35
        // being 3 + 32 packed words.
        itab.insert(itab.end(), {std::uint32_t(work.size()), std::uint32_t(lens[r]), std::uint32_t(word), std::uint32_t(r)});
        work.insert(work.end(), rows[r].begin(), rows[r].end());
        // Two values share a word and an odd row leaves half of its last word spare, so 5 values
        // take 3 words. Each row starts on a fresh word.
        word += (lens[r] + 1) / 2;
    }
    const std::uint32_t list_off = std::uint32_t(itab.size());
    // The six records take 24 words, so the list starts at index 24 and names the records 0 to 5.
    for (std::uint32_t r = 0; r < lens.size(); ++r) itab.push_back(r);
    ShaderConstants k;
    k.off_pn = 0;
    // Scales for the strategy sums start after those for the regrets, so row r has its regret
    // scale at r and its sum scale at 6 + r.
    k.sc_s = std::uint32_t(lens.size());
    k.stream_f16 = true;
    rig->pipelines(specialization_words(k, work.size(), true), {Kernel::Pack, Kernel::Unpack});
    rig->write(kBindItab, itab);
    // Regrets and sums get the same values, so one reference store can check both directions of
    // the a parameter.
    rig->write(kBindRegrets0, work);
    rig->write(kBindSsum0, work);
    rig->storage(kBindPackR, 4 * word);
    rig->storage(kBindPackS, 4 * word);
    // Two floats per row, one for the regrets and one for the sums.
    rig->storage(kBindScales, 8 * lens.size());
    rig->iters = {{}};
    const Range list{list_off, std::uint32_t(lens.size())};
    rig->cmd(Kernel::Pack, 0, list, 1, 0);
    rig->cmd(Kernel::Pack, 0, list, 1, 1);
    rig->run();
    const std::vector<std::uint32_t> pk_r = rig->read<std::uint32_t>(kBindPackR);
    const std::vector<std::uint32_t> pk_s = rig->read<std::uint32_t>(kBindPackS);
    const std::vector<float> sc = rig->read<float>(kBindScales);
    word = 0;
    for (std::size_t r = 0; r < lens.size(); ++r) {
        const std::uint16_t* halves = cpu.halves(r);
        for (std::size_t j = 0; j < (lens[r] + 1) / 2; ++j) {
            // The even value goes into the low 16 bits and the odd one into the high bits. In a
            // row of 5, word 2 holds only value 4 and its high half must be zero. The test on 2 *
            // j + 1 also keeps the read inside the row.
            const std::uint32_t want = halves[2 * j] | (2 * j + 1 < lens[r] ? std::uint32_t(halves[2 * j + 1]) << 16 : 0u);
            ASSERT_EQ(pk_r[word + j], want) << "row " << r << " word " << j;
            ASSERT_EQ(pk_s[word + j], want) << "row " << r << " word " << j;
        }
        const float cs = cpu.scale(r);
        // The bytes are compared, so the scales must agree exactly, also for the row of zeros and
        // the row of tiny values.
        EXPECT_EQ(std::memcmp(&sc[r], &cs, 4), 0) << "row " << r << ": " << sc[r] << " vs " << cs;
        EXPECT_EQ(std::memcmp(&sc[lens.size() + r], &cs, 4), 0) << "row " << r;
        word += (lens[r] + 1) / 2;
    }
    // Back into zeroed rows: bit for bit the processor's decode; a = 2 zeroes the sums.
    rig->write(kBindRegrets0, std::vector<float>(work.size(), 0.0f));
    // The sums start at 7 so that a row the zeroing dispatch failed to reach would show up.
    rig->write(kBindSsum0, std::vector<float>(work.size(), 7.0f));
    // Three groups in x cover the longest row: (131 + 63) / 64 = 3.
    rig->cmd(Kernel::Unpack, 0, list, 3, 0);
    rig->cmd(Kernel::Unpack, 0, list, 3, 2);
    rig->run();
    const std::vector<float> back = rig->read<float>(kBindRegrets0);
    const std::vector<float> zeroed = rig->read<float>(kBindSsum0);
    std::size_t at = 0;
    for (std::size_t r = 0; r < lens.size(); ++r) {
        std::vector<float> want(lens[r]);
        // The expected values are the decoded halves, not the original floats, because packing has
        // already rounded them.
        cpu.decode_row(r, want);
        EXPECT_EQ(std::memcmp(&back[at], want.data(), 4 * lens[r]), 0) << "row " << r;
        for (std::size_t e = 0; e < lens[r]; ++e) ASSERT_EQ(zeroed[at + e], 0.0f);
        at += lens[r];
    }
    EXPECT_TRUE(check_device_error(rig->sink).ok());
}

namespace {

// A resident pass recorded the way the layout orders it: the top's forward levels and
// terminals, then per chunk its forward levels and terminals, its backward levels and
// bucket updates, and last the top's backward levels.
void record_pass(Rig& rig, const GpuLayout& l, std::uint32_t iter) {
    // Groups of 64 hands, rounded up. BX does the same for buckets but never drops to zero, so it
    // stays a valid group count when the layout has no buckets.
    const std::uint32_t X = std::uint32_t((l.hands + 63) / 64);
    const std::uint32_t BX = std::max<std::uint32_t>((l.max_buckets + 63) / 64, 1);
    // The levels are recorded one by one from the top down, because a level needs the reaches
    // produced by the one above. Terminals come after them since their values are sums over those
    // reaches.
    auto forward = [&](const Segment& s) {
        for (Range r : s.forward) rig.cmd(Kernel::Fwd, iter, r, X);
        rig.cmd(Kernel::Pblk, iter, s.terminals, 1);
        rig.cmd(Kernel::Pcard, iter, s.terminals, 1);
        rig.cmd(Kernel::Poff, iter, s.terminals, 1);
        rig.cmd(Kernel::Term, iter, s.terminals, X);
    };
    // Levels here run from the leaves towards the root, each combining values of its children. A
    // segment without buckets has an empty range, for which cmd records nothing.
    auto backward = [&](const Segment& s) {
        for (Range r : s.backward) rig.cmd(Kernel::Bwd, iter, r, X);
        rig.cmd(Kernel::Bupd, iter, s.buckets, BX);
    };
    forward(l.segments[0]);
    // A chunk is finished, values included, before the next one starts, so the chunks can share
    // working rows. The top's backward levels wait until the end because they read the values the
    // chunks hand up.
    for (std::size_t c = 1; c < l.segments.size(); ++c) {
        forward(l.segments[c]);
        backward(l.segments[c]);
    }
    backward(l.segments[0]);
}

// A solver with the layout planned from it and the two players' starting weights, ro for the
// out-of-position list and ri for the other.
struct Spot {
    gto::Solver s;
    GpuLayout l;
    std::vector<float> ro, ri;
};

Spot small_iso_spot(int iterations) {
    Spot out{batch_fixtures::small_spot(false, false, false), {}, {}, {}};
    // A few iterations on the processor first, so that the stores hold real regrets and sums
    // rather than their starting values.
    run_dcfr(out.s, iterations);
    out.l = plan_gpu_layout(out.s, 1ull << 32, RowMode::Resident, false, 1ull << 30).value();
    for (const auto& h : out.s.oop) out.ro.push_back(h.weight);
    for (const auto& h : out.s.ip) out.ri.push_back(h.weight);
    return out;
}

// The store's rows in node order, as the card lays them out.
std::vector<float> store_values(const gto::RegretStore& st) {
    // Reads the 32-bit form of the store directly, so it must not be given one that keeps 16-bit
    // rows.
    const gto::ConcurrentRegrets* f = st.f32();
    std::vector<float> out;
    out.reserve(f->total());
    for (std::size_t n = 0; n < f->node_count(); ++n) out.insert(out.end(), f->row(n), f->row(n) + f->row_len(n));
    return out;
}

// The spot's tables and rows on the card; with `split` below R the rows continue in the
// second regret and strategy-sum buffers from that float on.
void load_spot(Rig& rig, const Spot& sp, std::uint64_t split = ~0ull) {
    const GpuLayout& l = sp.l;
    // The default split is the largest 64-bit value, which lies beyond any row and so means a
    // single buffer.
    const bool no_split = split >= l.regret_floats;
    rig.pipelines(specialization_words(l.constants, no_split ? l.regret_floats : split, no_split),
                  {Kernel::Fwd, Kernel::Pblk, Kernel::Pcard, Kernel::Poff, Kernel::Term, Kernel::Bwd, Kernel::Bupd});
    rig.write(kBindItab, l.itab);
    rig.write(kBindFtab, l.ftab);
    const std::vector<float> r = store_values(sp.s.regrets), ss = store_values(sp.s.strategy_sum);
    // The cut may fall inside a row; the rows are treated as one run of floats. Without a split
    // the second part is empty and its binding becomes a one-word placeholder.
    const std::ptrdiff_t cut = std::ptrdiff_t(no_split ? r.size() : split);
    rig.write(kBindRegrets0, std::vector<float>(r.begin(), r.begin() + cut));
    rig.write(kBindSsum0, std::vector<float>(ss.begin(), ss.begin() + cut));
    rig.write(kBindRegrets1, std::vector<float>(r.begin() + cut, r.end()));
    rig.write(kBindSsum1, std::vector<float>(ss.begin() + cut, ss.end()));
    // The root is working row 0, so the weights go to the front, player 0 first and player 1 after
    // l.hands floats. The rest starts at zero, including the tail of a list shorter than l.hands.
    std::vector<float> reach(2 * l.hands * l.work_rows, 0.0f);
    std::copy(sp.ro.begin(), sp.ro.end(), reach.begin());
    std::copy(sp.ri.begin(), sp.ri.end(), reach.begin() + std::ptrdiff_t(l.hands));
    rig.write(kBindReach, reach);
    rig.storage(kBindCfv, 4 * l.hands * l.work_rows);
    rig.storage(kBindPref, 4 * l.pref_rows * l.pref_stride);
}

// Both halves of a split store read back as one row list.
std::vector<float> read_store(Rig& rig, std::uint32_t first, std::uint32_t second, std::size_t total) {
    std::vector<float> a = rig.read<float>(first), b = rig.read<float>(second);
    // If the first buffer already holds the whole store, the second is just a placeholder and is
    // ignored. Otherwise the two are joined and trimmed to total, which drops padding at the end.
    if (a.size() >= total) return a;
    a.insert(a.end(), b.begin(), b.end());
    a.resize(total);
    return a;
}

::testing::AssertionResult close_rows(const std::vector<float>& got, const std::vector<float>& want, double rel) {
    // The allowed error is measured against the largest wanted value in the whole vector, not
    // entry by entry: with a largest value of 200 and rel 1e-4, every entry may be off by 0.02. If
    // all wanted values are zero the match has to be exact. Extra entries at the end of got are
    // ignored.
    double scale = 0.0;
    for (float w : want) scale = std::max(scale, double(std::fabs(w)));
    if (got.size() < want.size()) return ::testing::AssertionFailure() << "short: " << got.size();
    for (std::size_t i = 0; i < want.size(); ++i)
        if (std::fabs(double(got[i]) - double(want[i])) > rel * scale)
            return ::testing::AssertionFailure() << "entry " << i << ": " << got[i] << " vs " << want[i]
                                                 << " (scale " << scale << ")";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(GpuKernels, EvaluationPassesMatchTheProcessorAndWriteNoRows) {
    RIG_OR_SKIP(rig);
    const Spot sp = small_iso_spot(4);
    ASSERT_TRUE(sp.s.tree.iso);
    // More than one segment, so the chunk loop in record_pass is really exercised.
    ASSERT_GT(sp.l.segments.size(), 1u);
    load_spot(*rig, sp);
    const gto::ValuePair avg = gto::evaluate_tree_values(sp.s, 0, sp.ro, sp.ri);
    // Each case pairs a traverser and a set of flags with the values the processor finds for that
    // player at the root.
    struct Case {
        std::uint32_t trav, flags;
        std::vector<float> want;
    } cases[] = {
        {0, kFlagEval, avg.oop},
        {1, kFlagEval, avg.ip},
        {0, kFlagEval | kFlagBest, gto::best_response_values(sp.s, 0, Player::Oop, sp.ro, sp.ri)},
        {1, kFlagEval | kFlagBest, gto::best_response_values(sp.s, 0, Player::Ip, sp.ro, sp.ri)},
    };
    // The buffers are loaded once and used by all four passes, which works as long as a pass
    // leaves the root's reaches and the rows as they were. The check after the loop covers the
    // rows.
    for (const Case& c : cases) {
        rig->iters = {{c.trav, c.flags, 1, 1, 1}};
        record_pass(*rig, sp.l, 0);
        rig->run();
        ASSERT_TRUE(check_device_error(rig->sink).ok()) << check_device_error(rig->sink).error().display();
        const std::vector<float> cfv = rig->read<float>(kBindCfv);
        // The root's values are the first row of the value buffer; the slice stops at the length
        // of the player's own hand list.
        EXPECT_TRUE(close_rows(std::vector<float>(cfv.begin(), cfv.begin() + std::ptrdiff_t(c.want.size())), c.want, 1e-4))
            << "traverser " << c.trav << " flags " << c.flags;
    }
    // Nothing an evaluation runs writes a regret or a strategy sum.
    const std::vector<float> r = rig->read<float>(kBindRegrets0), ss = rig->read<float>(kBindSsum0);
    const std::vector<float> r0 = store_values(sp.s.regrets), s0 = store_values(sp.s.strategy_sum);
    // A byte comparison, so even a rewrite that changed only the last bit would be caught.
    EXPECT_EQ(std::memcmp(r.data(), r0.data(), 4 * r0.size()), 0);
    EXPECT_EQ(std::memcmp(ss.data(), s0.data(), 4 * s0.size()), 0);
}

TEST(GpuKernels, AverageAboveTheFirstChanceAndCurrentBelow) {
    RIG_OR_SKIP(rig);
    Spot sp = small_iso_spot(4);
    // The card gets its rows before the regrets are altered below. It therefore works from the
    // true regrets and sums, and has to choose between them by the flag alone.
    load_spot(*rig, sp);
    // Reference: the processor's current-strategy evaluation of a copy whose top rows hold
    // the strategy sums (regret matching of non-negative sums is their average).
    gto::RegretStore saved = sp.s.regrets.clone();
    // Word 9 of a node record is 0 for nodes above the first chance, so only the decisions there
    // have their regrets replaced by sums.
    for (std::size_t n = 0; n < sp.s.tree.size(); ++n)
        if (sp.s.tree.nodes[n].kind == gto::NodeKind::Decision && sp.l.itab[10 * n + 9] == 0)
            gto::write_node(sp.s.regrets, n, gto::read_node(sp.s.strategy_sum, n));
    // Anything the traversal prints to stderr is caught and thrown away, which keeps the test
    // output readable.
    testing::internal::CaptureStderr();
    const gto::ValuePair want = gto::cfr_traverse(sp.s, 0, sp.ro, sp.ri, gto::evaluation_walk(sp.s));
    testing::internal::GetCapturedStderr();
    // Puts the solver's own regrets back; the reference values have already been taken.
    sp.s.regrets = std::move(saved);
    for (std::uint32_t p = 0; p < 2; ++p) {
        rig->iters = {{p, kFlagEval | kFlagCurrentBelow, 1, 1, 1}};
        record_pass(*rig, sp.l, 0);
        rig->run();
        const std::vector<float> cfv = rig->read<float>(kBindCfv);
        const std::vector<float>& w = p == 0 ? want.oop : want.ip;
        EXPECT_TRUE(close_rows(std::vector<float>(cfv.begin(), cfv.begin() + std::ptrdiff_t(w.size())), w, 1e-4))
            << "traverser " << p;
    }
    EXPECT_TRUE(check_device_error(rig->sink).ok());
}

TEST(GpuKernels, OneIterationMatchesTheProcessorIteration) {
    GPU_ADAPTER_OR_SKIP(adapter);
    struct Case {
        const char* name;
        std::uint64_t buckets;
        bool split;  // rows continue in the second buffers from the middle of a row on
        bool dcfr_plus = false;
        bool warmup = false;
    } cases[] = {{"resident", 0, false},
                 {"split stores", 0, true},
                 {"river buckets", 3, false},
                 {"DCFR+", 0, false, true},
                 {"warm-up", 3, false, false, true}};
    for (const Case& c : cases) {
        // A new rig for each case, since the pipelines are specialised to the layout and split,
        // and the rows change from case to case.
        auto rig = Rig::make(adapter);
        ASSERT_TRUE(rig);
        Spot sp{batch_fixtures::small_spot(false, false, false, c.buckets), {}, {}, {}};
        run_dcfr(sp.s, 3);
        sp.l = plan_gpu_layout(sp.s, 1ull << 32, RowMode::Resident, false, 1ull << 30).value();
        for (const auto& h : sp.s.oop) sp.ro.push_back(h.weight);
        for (const auto& h : sp.s.ip) sp.ri.push_back(h.weight);
        if (c.buckets) {
            ASSERT_TRUE(sp.l.constants.bucketed) << c.name;
            ASSERT_GT(sp.l.max_buckets, 0u);
        }
        const std::uint64_t R = sp.l.regret_floats;
        // Must come before cfr_traverse, which updates the solver's stores in place; both sides
        // have to start from the same rows. With R = 100 the second buffers would begin at float
        // 51.
        load_spot(*rig, sp, c.split ? R / 2 + 1 : ~0ull);
        // The discounts are brought up to date before they are copied into the iteration record,
        // so both sides use the same factors.
        gto::update_discounts(sp.s);
        sp.s.warmup = c.warmup;
        if (c.dcfr_plus) sp.s.dcfr_plus = true;
        // The flags are taken from the solver's fields after they are set for the case, so the
        // card and the processor run the same variant.
        const std::uint32_t flags = (sp.s.dcfr_plus ? kFlagDcfrPlus : 0) | (sp.s.warmup ? kFlagWarmup : 0);
        rig->iters = {{sp.s.traverser, flags, sp.s.pos_discount, sp.s.neg_discount, sp.s.strategy_weight}};
        ASSERT_LT(sp.s.traverser, 2);
        const std::vector<float> sums_before = store_values(sp.s.strategy_sum);
        testing::internal::CaptureStderr();
        (void)gto::cfr_traverse(sp.s, 0, sp.ro, sp.ri);
        testing::internal::GetCapturedStderr();
        record_pass(*rig, sp.l, 0);
        rig->run();
        ASSERT_TRUE(check_device_error(rig->sink).ok()) << c.name;
        EXPECT_TRUE(close_rows(read_store(*rig, kBindRegrets0, kBindRegrets1, R), store_values(sp.s.regrets), 1e-4))
            << c.name;
        const std::vector<float> sums = read_store(*rig, kBindSsum0, kBindSsum1, R);
        EXPECT_TRUE(close_rows(sums, store_values(sp.s.strategy_sum), 1e-5)) << c.name;
        // A warm-up iteration must leave the strategy sums alone. The tolerance above could hide a
        // small change, so the bytes are compared with the copy taken before the traversal.
        if (c.warmup) {
            EXPECT_EQ(std::memcmp(sums.data(), sums_before.data(), 4 * R), 0) << c.name;
        }
    }
}

TEST(GpuKernels, ChunkedIterationOverPackedPagesMatchesTheProcessor) {
    GPU_ADAPTER_OR_SKIP(adapter);
    for (RowMode mode : {RowMode::PackedF32, RowMode::PackedF16}) {
        auto rig = Rig::make(adapter);
        ASSERT_TRUE(rig);
        Spot sp{batch_fixtures::small_spot(false, false, false), {}, {}, {}};
        run_dcfr(sp.s, 3);
        // A budget of one byte: every turn class its own chunk, the working rows reused.
        sp.l = plan_gpu_layout(sp.s, 1, mode, false, 1ull << 30).value();
        for (const auto& h : sp.s.oop) sp.ro.push_back(h.weight);
        for (const auto& h : sp.s.ip) sp.ri.push_back(h.weight);
        const GpuLayout& l = sp.l;
        ASSERT_TRUE(l.pages.has_value());
        const Pages& pg = *l.pages;
        ASSERT_GT(pg.chunks.size(), 1u);
        const bool f16 = mode == RowMode::PackedF16;
        // Host store: each pnode row packed as the processor's stores would.
        std::vector<std::uint32_t> host_r(pg.host_words), host_s(pg.host_words);
        std::vector<float> scale_r(pg.host_scales), scale_s(pg.host_scales);
        for (const StreamRow& row : pg.stream_rows) {
            // Pass 0 handles the regrets and pass 1 the strategy sums, at the same word and scale
            // positions in separate arrays.
            for (int which = 0; which < 2; ++which) {
                const std::vector<float> v = gto::read_node(which ? sp.s.strategy_sum : sp.s.regrets, row.node);
                ASSERT_EQ(v.size(), row.len);
                std::uint32_t* out = (which ? host_s : host_r).data() + row.word_offset;
                if (!f16) {
                    if (!v.empty()) std::memcpy(out, v.data(), 4 * v.size());
                    continue;
                }
                // A store with a single row does the packing, so the halves and the scale are
                // those the processor itself would produce for this row.
                gto::HalfRegrets one(std::vector<std::uint64_t>{row.len});
                one.write_node(0, v);
                for (std::size_t j = 0; j < (row.len + 1) / 2; ++j)
                    out[j] = one.halves(0)[2 * j] | (2 * j + 1 < row.len ? std::uint32_t(one.halves(0)[2 * j + 1]) << 16 : 0u);
                (which ? scale_s : scale_r)[row.scale_index] = one.scale(0);
            }
        }
        // The card's rows: the top rows at their offsets, the chunk area filled by unpack.
        std::vector<float> r0(l.regret_floats, 0.0f), s0(l.regret_floats, 0.0f);
        // Only rows that stay on the card are uploaded here. The rest of the buffer is zero until
        // a chunk's Unpack writes its rows.
        for (const ResidentRow& row : l.resident_rows) {
            const std::vector<float> a = gto::read_node(sp.s.regrets, row.node), b = gto::read_node(sp.s.strategy_sum, row.node);
            std::copy(a.begin(), a.end(), r0.begin() + std::ptrdiff_t(row.float_start));
            std::copy(b.begin(), b.end(), s0.begin() + std::ptrdiff_t(row.float_start));
        }
        rig->pipelines(specialization_words(l.constants, l.regret_floats, true),
                       {Kernel::Fwd, Kernel::Pblk, Kernel::Pcard, Kernel::Poff, Kernel::Term, Kernel::Bwd, Kernel::Bupd,
                        Kernel::Unpack, Kernel::Pack});
        rig->write(kBindItab, l.itab);
        rig->write(kBindFtab, l.ftab);
        rig->write(kBindRegrets0, r0);
        rig->write(kBindSsum0, s0);
        std::vector<float> reach(2 * l.hands * l.work_rows, 0.0f);
        std::copy(sp.ro.begin(), sp.ro.end(), reach.begin());
        std::copy(sp.ri.begin(), sp.ri.end(), reach.begin() + std::ptrdiff_t(l.hands));
        rig->write(kBindReach, reach);
        rig->storage(kBindCfv, 4 * l.hands * l.work_rows);
        rig->storage(kBindPref, 4 * l.pref_rows * l.pref_stride);
        // Room for the largest need of one chunk, not for the whole host store, so pages have to
        // be loaded and fetched back chunk by chunk.
        rig->storage(kBindPackR, 4 * pg.chunk_words);
        rig->storage(kBindPackS, 4 * pg.chunk_words);
        // The regret scales take the first chunk_scales floats and the sum scales the next
        // chunk_scales, hence 8 bytes for each.
        rig->storage(kBindScales, 8 * pg.chunk_scales);

        // The host arrays and the top rows were filled above from the stores as they stood before
        // this iteration; the traversal below overwrites them.
        gto::update_discounts(sp.s);
        sp.s.warmup = false;
        rig->iters = {{sp.s.traverser, sp.s.dcfr_plus ? kFlagDcfrPlus : 0, sp.s.pos_discount, sp.s.neg_discount,
                       sp.s.strategy_weight}};
        testing::internal::CaptureStderr();
        (void)gto::cfr_traverse(sp.s, 0, sp.ro, sp.ri);
        testing::internal::GetCapturedStderr();

        const std::uint32_t X = std::uint32_t((l.hands + 63) / 64);
        // Unpack walks along a row, so its x covers the longest row in groups of 64, as hands do
        // for X.
        const std::uint32_t UX = std::max<std::uint32_t>((pg.max_row_len + 63) / 64, 1);
        // The same recording as in record_pass, kept apart here because uploads and readbacks must
        // happen between chunks, which takes a submission for each.
        auto forward = [&](const Segment& s) {
            for (Range r : s.forward) rig->cmd(Kernel::Fwd, 0, r, X);
            rig->cmd(Kernel::Pblk, 0, s.terminals, 1);
            rig->cmd(Kernel::Pcard, 0, s.terminals, 1);
            rig->cmd(Kernel::Poff, 0, s.terminals, 1);
            rig->cmd(Kernel::Term, 0, s.terminals, X);
        };
        auto backward = [&](const Segment& s) {
            for (Range r : s.backward) rig->cmd(Kernel::Bwd, 0, r, X);
        };
        // The first submission binds the buffers; later ones reuse the bind group.
        forward(l.segments[0]);
        // The top's forward levels run alone first, leaving the reaches on the card for the chunks
        // to start from.
        rig->run();
        for (const ScheduleEntry& e : l.schedule) {
            // Part 0 throughout means that each chunk is processed in one go, so the loop can load
            // both halves of its page together.
            ASSERT_EQ(e.part, 0);
            // Segment 0 is the top and has no page, so segment n uses page n - 1.
            const PageRecord& page = pg.chunks[e.segment - 1];
            const std::uint64_t w0 = page.half[0].word_start, sc0 = page.half[0].scale_start;
            // The two halves lie one after the other in the host store, so a single range from the
            // start of the first covers both.
            const std::uint64_t nw = page.half[0].word_count + page.half[1].word_count;
            const std::uint64_t ns = page.half[0].scale_count + page.half[1].scale_count;
            // Positions and counts are in 4-byte elements: from is the place in the host array and
            // at the place in the card's buffer. A count of zero is skipped, so nothing empty is
            // written.
            auto put = [&](std::uint32_t binding, const auto& v, std::uint64_t from, std::uint64_t n, std::uint64_t at) {
                if (n) rig->dev.queue_write(rig->buf[binding], 4 * at, std::as_bytes(std::span(v).subspan(from, n)));
            };
            put(kBindPackR, host_r, w0, nw, 0);
            put(kBindPackS, host_s, w0, nw, 0);
            put(kBindScales, scale_r, sc0, ns, 0);
            put(kBindScales, scale_s, sc0, ns, pg.chunk_scales);
            // Unpacking is recorded ahead of the chunk's levels, which read the regrets, and
            // covers both regrets and sums, as the iteration changes both.
            for (const PageHalf& h : page.half) {
                rig->cmd(Kernel::Unpack, 0, h.nodes, UX, 0);
                rig->cmd(Kernel::Unpack, 0, h.nodes, UX, 1);
            }
            forward(l.segments[e.segment]);
            backward(l.segments[e.segment]);
            // Packing follows the backward levels so that it stores the updated rows. It must be
            // in this submission, because the next chunk's Unpack reuses the same working rows.
            for (const PageHalf& h : page.half) {
                rig->cmd(Kernel::Pack, 0, h.nodes, 1, 0);
                rig->cmd(Kernel::Pack, 0, h.nodes, 1, 1);
            }
            rig->run();
            // The results are fetched before the next turn of the loop writes its own page over
            // these buffers.
            const std::vector<std::uint32_t> pr = rig->read<std::uint32_t>(kBindPackR), ps = rig->read<std::uint32_t>(kBindPackS);
            const std::vector<float> sc = rig->read<float>(kBindScales);
            std::copy(pr.begin(), pr.begin() + std::ptrdiff_t(nw), host_r.begin() + std::ptrdiff_t(w0));
            std::copy(ps.begin(), ps.begin() + std::ptrdiff_t(nw), host_s.begin() + std::ptrdiff_t(w0));
            // The scales are split again here: the first ns belong to the regrets, and those from
            // chunk_scales on to the sums.
            std::copy(sc.begin(), sc.begin() + std::ptrdiff_t(ns), scale_r.begin() + std::ptrdiff_t(sc0));
            std::copy(sc.begin() + std::ptrdiff_t(pg.chunk_scales), sc.begin() + std::ptrdiff_t(pg.chunk_scales + ns),
                      scale_s.begin() + std::ptrdiff_t(sc0));
        }
        // The top's own rows are updated last, once the values of all chunks are in place.
        backward(l.segments[0]);
        rig->run();
        ASSERT_TRUE(check_device_error(rig->sink).ok()) << check_device_error(rig->sink).error().display();

        // Rows back in the processor's layout, compared with its iteration.
        std::vector<float> got_r(sp.s.regrets.total()), got_s(sp.s.regrets.total());
        const std::vector<float> top_r = rig->read<float>(kBindRegrets0), top_s = rig->read<float>(kBindSsum0);
        // One set of offsets serves both stores, since regrets and sums have a row of the same
        // length for each node.
        const auto& off = sp.s.regrets.f32()->offsets;
        for (const ResidentRow& row : l.resident_rows)
            for (std::uint32_t e = 0; e < row.len; ++e) {
                got_r[off[row.node] + e] = top_r[row.float_start + e];
                got_s[off[row.node] + e] = top_s[row.float_start + e];
            }
        for (const StreamRow& row : pg.stream_rows)
            for (std::uint32_t e = 0; e < row.len; ++e) {
                for (int which = 0; which < 2; ++which) {
                    const std::vector<std::uint32_t>& host = which ? host_s : host_r;
                    float v;
                    if (f16) {
                        // Value e lives in word e / 2, low half if even and high half if odd: e =
                        // 5 is the high half of word 2. Multiplying by the row's scale undoes the
                        // packing.
                        const std::uint32_t w = host[row.word_offset + e / 2];
                        v = gto::half::to_f32_scalar(std::uint16_t(e % 2 ? w >> 16 : w & 0xFFFF)) *
                            (which ? scale_s : scale_r)[row.scale_index];
                    } else {
                        // In 32-bit mode the word is the float's bit pattern, so it is copied, not
                        // converted.
                        std::memcpy(&v, &host[row.word_offset + e], 4);
                    }
                    (which ? got_s : got_r)[off[row.node] + e] = v;
                }
            }
        // 16-bit rows carry their rounding: about 2^-11 of each row's largest value.
        const double tol = f16 ? 2e-3 : 1e-4;
        // 2^-11 is about 4.9e-4, so 2e-3 leaves room for roughly four such roundings: the rows are
        // packed once before the iteration and once after. In 32-bit mode the limits are those of
        // the resident test.
        EXPECT_TRUE(close_rows(got_r, store_values(sp.s.regrets), tol)) << int(mode);
        EXPECT_TRUE(close_rows(got_s, store_values(sp.s.strategy_sum), f16 ? 2e-3 : 1e-5)) << int(mode);
    }
}
