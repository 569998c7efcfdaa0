// How far behind its writer the reader of a ChannelRingBuffer runs, and when
// it starts reading. Used by the router graph for every ring between two
// clocks (hardware and application sources, monitors) and by the drift
// benchmark, so both run the same rule.
//
// What the offset has to cover, with writer blocks of W and reader blocks of
// R frames. The reader sees the fill just before each read; the drift
// controller holds its mean at the target R + offset. Because the ring grows
// in steps of W, the fill the reader sees spreads below the mean: by W when
// W <= R (one write more or less before a read as the two clocks slide past
// each other), and by (W + R) / 2 when W > R (the fill saws down by R per read
// between two writes, and one extra read when the clocks slide). Near the end
// of the controller's range its integral is saturated, and the proportional
// part holds the fill below the target by up to
// (correction limit - integral limit) / proportional gain frames. The lowest
// fill must still leave R + 2 frames, or the read is an underrun: it plays
// silence and tells the controller nothing, so the same dropout comes back
// every time the clocks slide by a block.
//
// When W <= R the offset is rounded up so that the target is a whole number
// of writes. A writer and a reader with equal blocks on one clock then see
// exactly the target before every read, which of the two runs first at equal
// times: the read runs at ratio 1 with no interpolation, and audio passes
// bit for bit. (With a smaller writer that holds only when the reader's cycle
// starts on the right write; a writer with larger blocks than its reader saws
// the fill, and the controller interpolates in any case.)
//
// A reader starts only once the ring holds one block plus the offset (see
// RingReadGate), so that the first read already sees the target instead of
// winding the controller up from an almost empty ring.
//
// A writer with larger blocks than its reader (a PipeWire device hands over
// a whole graph quantum at once, and a tap's capture stream its quantum as
// several device cycles back to back) makes the fill saw by a burst of W
// frames. The controller turns the fill each read sees straight into the
// ratio, so within every burst it swings the pitch across its whole range;
// and right after a burst the fill lies W/2 above its mean, over the resync
// threshold (six reader blocks above the target) once W passes about ten
// blocks. Held at the target, the mean could then not be reached: the
// controller holds the fill below it (reading slower, the pitch low by up
// to the correction limit) and resyncs, a break, whenever it rises. The
// reader therefore steers by the mean of the sawtooth (RingBurstFollower):
// the offset it hands the ring moves with the sawtooth, so that the ring's
// error is the mean's error, the same for every read of one burst.
//
// Such a writer's burst may also come late by most of its own cycle: a
// loaded machine ran the graph's cycle late (the capture's stream, its
// player or the graph's driver), and the next cycle comes on time. The
// graph itself loses nothing there, since a node only misses a cycle once
// it is a whole cycle late, and the graph's own consumers take the late
// quantum whole. A reader of smaller blocks keeps reading meanwhile, so its
// offset covers, besides the sawtooth's (W + R) / 2, a whole burst more:
// the ring then runs dry only where the graph itself lost a cycle. With
// only the sawtooth covered, a burst late by half its length less half a
// reader block (some 6 ms of the 10.7 ms of a quantum of 512) ran a reader
// of 64 dry.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "ChannelRingBuffer.h"

namespace qev {

// Frames below the target at which the controller, at the end of its range,
// holds the fill: the part of the correction the integral cannot supply,
// divided by the proportional gain (rounded up).
constexpr std::uint32_t kRingControllerSlack = [] {
    const double frames = (ChannelRingBuffer::kCorrectionLimit - ChannelRingBuffer::kIntegralLimit) /
                          ChannelRingBuffer::kProportionalGain;
    const auto whole = std::uint32_t(frames);
    return double(whole) < frames ? whole + 1 : whole;
}();

// A fill this far off its target is more than the drift controller should
// read off: what its correction limit takes in 2 s at 48 kHz. Where such an
// error follows a break of the stream (a stall, a writer's lost or late
// bursts), it is put right at once, inside the gap that break made.
constexpr std::uint32_t kRingStepFrames = std::uint32_t(ChannelRingBuffer::kCorrectionLimit * 2.0 * 48000.0 + 0.5);

// The latency offset for a ring written in blocks of `writerBlock` frames and
// read in blocks of `readerBlock` frames (both as the devices run them; 0
// counts as 1).
constexpr std::uint32_t ringLatencyOffset(std::uint32_t readerBlock, std::uint32_t writerBlock)
{
    const std::uint64_t r = readerBlock == 0 ? 1 : readerBlock;
    const std::uint64_t w = writerBlock == 0 ? 1 : writerBlock;
    // The spread of the fill below its mean (a whole writer's block, see
    // above; for a larger writer the sawtooth's (W + R) / 2 and a whole burst
    // coming late, see above), the controller's slack, the two frames the
    // ring keeps from its writer and one frame for the read position's
    // rounding.
    const std::uint64_t spread = w <= r ? w : (w + r + 1) / 2 + w;
    std::uint64_t offset = spread + kRingControllerSlack + 3;
    if (w <= r) {
        const std::uint64_t target = (r + offset + w - 1) / w * w;
        offset = target - r;
    }
    return std::uint32_t(offset);
}

// The block a writer hands over at once, as the writer's own thread sees
// its writes come: writes that start within half the last write's frames
// of its start run back to back (a device running several of its cycles for one larger
// cycle of its clock) and make one burst. A PipeWire device whose graph
// moves to a larger quantum runs the graph's first larger cycles as cycles
// of its old buffer back to back until its IO has restarted at the new
// size: the ring's reader, sized for the old block, resynchronised on the
// whole quantum that came at once and ran dry until the next one. Such a
// burst carries more frames than the time since the burst before it
// explains (it comes ahead of time): the block is that burst from then on,
// as long as the bursts stay as large, and a smaller burst brings it down.
// A writer that was held up and runs the cycles it missed back to back
// (a busy machine) brings frames whose time has passed: no larger block.
// So does a burst that starts more than a whole burst after the one before
// was due (the writer came that late), whatever it carries: a PipeWire
// device whose IO restarted at the larger quantum while the graph ran its
// first larger cycles hands over what those brought, held up meanwhile,
// together with the next cycle, and the ring, sized for all of it at once,
// kept its reader silent for a whole larger target after running dry.
// Belongs to the writing thread; real-time safe.
class WriterBurstBlock {
public:
    // One write of `frames` that starts at `nanoseconds` (a monotonic clock)
    // by a writer at `rate`; returns the block to size the ring for.
    std::uint32_t write(std::uint32_t frames, std::uint64_t nanoseconds, double rate)
    {
        const double lastNanoseconds = double(lastFrames_) / rate * 1e9;
        if (written_ && nanoseconds >= last_ && double(nanoseconds - last_) < lastNanoseconds / 2) {
            burst_ += frames;
        } else {
            // The burst before is whole now: one smaller than the block
            // brings it down.
            if (written_ && burst_ < block_) block_ = burst_;
            burstFrom_ = written_ ? burstStart_ : nanoseconds;
            before_ = written_ ? burst_ : 0;
            burstStart_ = nanoseconds;
            burst_ = frames;
        }
        written_ = true;
        last_ = nanoseconds;
        lastFrames_ = frames;
        const double since = double(burstStart_ - burstFrom_) * rate / 1e9;
        const bool late = before_ != 0 && since > 2.0 * before_;
        if (!late && double(burst_) > since + frames / 2.0) block_ = std::max(block_, burst_);  // ahead of time
        block_ = std::max(block_, frames);
        return block_;
    }

private:
    bool written_ = false;
    std::uint64_t last_ = 0;        // the last write's start
    std::uint32_t lastFrames_ = 0;  // and its frames
    std::uint64_t burstStart_ = 0;  // the start of the burst's first write
    std::uint64_t burstFrom_ = 0;   // the start of the burst before it
    std::uint32_t burst_ = 0;
    std::uint32_t before_ = 0;      // the burst before it, whole
    std::uint32_t block_ = 0;
};

// The writer's bursts as the reader sees them, and the fill it steers by.
// A burst is what was written between two looks of the reader (one look a
// reader cycle); the lower median of the last eight counts, so that frames
// a late writer delivers together count as fill rather than as a larger
// burst, and a burst that came in two parts (a writer that hands over its
// quantum as several cycles back to back and was held up between them)
// does not count as a smaller one. The fill right after the last burst is
// what is there now plus what was read since; the reads of one burst see
// on average that less half the burst beyond one block. A writer no larger
// than the reader has no sawtooth to take out, only reads that come just
// before rather than just after its write, which the frames read since
// make up for.
//
// Where the bursts are two reader blocks or more, frames that come short of
// a burst are held apart until the rest has come: the fill does not count
// them, and the burst, once whole, counts from the look its first part came
// at, as it would have come whole then.
//
// On a busy machine a cycle of either side now and then comes late, with
// both on one clock as much as on two. A writer that comes late leaves the
// fill after its last burst standing: all that was read since counts, so
// the reads it keeps waiting see no error (the frames it held up come
// later, together). A reader that comes late sees the next burst only
// after the reads that were due before it, so that burst's fill looks that
// much higher. Either used to reach the controller as an error of hundreds
// of frames for a burst; its integral took that in and held the pitch
// hundreds of ppm off for seconds. The reads therefore steer by the median
// of the fills after the last three bursts: one burst seen late is left
// out, while a real difference of the clocks, which moves every burst's
// fill alike, is followed a burst later. A look that finds nothing read
// since the last (the ring ran dry, or the reader stayed silent) starts
// the three afresh, as the fill then moved for reasons a late cycle does
// not explain.
//
// A burst that lands within a few frames of a look is seen now at that
// look, now at the next (both threads wake with some jitter), so the fill
// measured after it steps by a reader block although the ring holds the
// same; the controller took each step as an error of a block and the pitch
// swung by hundreds of ppm for seconds. The follower therefore keeps the
// writer's timeline against its own count of looks (one a reader cycle,
// whatever the ratio): the look at which each write position is due, a
// reader block's worth of frames a look (both sides on one clock). A
// burst is seen at the first look at or after it came, so it is due
// between one look before its sighting and the sighting itself; the reads
// between its due time and its sighting had taken from the ring before it
// was counted, and its fill counts them back (a reader block a look, less
// the half block a burst landing mid-cycle counts, so that such a writer
// is steered as before). A burst landing just before a look and one just
// after it then give the same fill. A burst further than half a look
// outside its window (a late cycle of either side, a writer's first
// bursts) counts as only that far; the median of three takes care of the
// rest. Not so the first burst after looks that found the ring dry, from a
// reader that had read before: a writer held up for that long hands over
// the bursts it missed at once, some looks after the last of them was due.
// The dry looks started the fills afresh, so no median is there to take
// care of it, and the stall margin drops a backlog at that very read
// (RingStallMargin): counted only half a look late, the fill it was dropped
// to lay up to two reader blocks above what the writer's next bursts, on
// time again, then gave, and the controller took 6 to 7 s to read that off
// (reader blocks of 64 or 128 with bursts of 256 or 512). Such a burst
// counts as late as it came, up to a burst's length in looks: the writer
// delivered all that was due, so the next burst is due within that (one
// seen later does not keep the timeline, and counts as before). The
// timeline moves only where the last two bursts both lie outside the
// window on one side, and by the lesser of the two: a single late
// cycle moves it not at all. Its first move learns where the bursts land
// (it starts half a look before the first, and a writer's first bursts
// can come some looks apart), and the fills keep the frames it moved by,
// so the controller sees no step. A later move (clocks that differ, bursts
// crossing a look) reaches the controller as the writer's drift, as
// before. The count of looks owes nothing to the controller's ratio, so
// the correction does not feed back on it, and the fills stay whole
// frames on one clock (a fill that wandered by fractions of a frame would
// set the integral ringing).
//
// Bursts of exactly one reader block (equal blocks) land once a look, and
// one landing within a few frames of a look is seen now at that look, now at
// the next, so that the fill steps by a block; the controller took each step
// as an error of a block and the pitch swung by up to the correction limit.
// The timeline above would take the steps out, but a timeline that holds a
// look wide hides up to a look of a drifting writer's slide, and at equal
// blocks that runs the ring dry. These bursts therefore count in whole
// looks: each is due a look after the one before, from the look the first
// was seen at, and one seen a look late (or early) counts a reader block
// more (or less), as if it had come at its due look. The due look moves by
// one once nineteen in twenty of the recent bursts (a running share over
// some 128) came a look late, or early: the writer's clock slid the bursts
// across the look, and the fill then steps by a block, up to about 380
// bursts after the ring's fill did, so that the controller follows the
// drift as before. On one clock the bursts land on either side of the look
// by turns, and the share stays below that: near a half, or near four in
// five where two threads of one graph cycle wake mostly in one order. A
// share of nine in ten over some 64 bursts, as it was, was reached by a
// streak of such a writer's, and the step of a block that the ring did not
// take pulled the pitch 1500 ppm off for up to 14 s.
//
// The gate times that grid on the last burst before it opens, and a
// writer's first bursts may come a look earlier or later than its steady
// ones (a stream just started runs its first cycles at another phase of the
// reader's): the steady bursts then all counted a block off what the gate
// opened on, the ring held a block less (or more) than its target, and
// some 150 bursts later the due look moved, a step of a block that the
// controller took 5 to 14 s to make up at its correction limit (reader
// blocks of 384 to 1024). Held a block low, the ring also ran dry on the
// first burst that came a look later still. So where the first bursts after
// the gate opened come a look off the grid, eight in a row among the first
// sixteen (the clocks cannot slide a look in that time, nor do bursts that
// land on either side of the look by turns make such a run), or 26 of the
// first 32 to one side (a writer that lands on one side of the look most of
// the time, whose grid the gate timed on one of the few on the other; 26
// is what bursts that land either side by turns reach about one time in
// 2000), the gate opens again on them (openedOffGrid()): one block of
// silence, or one skipped, right where the stream starts, instead of a
// pitch pulled for seconds. So it does where the gate opened on first
// bursts seen two at a time (each landing close to a look, one just after
// it and the next just before the following one): it took them for bursts
// of two blocks and sized its start for those, and the grid, timed only
// once the bursts showed one block, lay wherever they were then. Opened on
// first bursts of another size below two blocks (a device's first cycle
// short of its block), its start stands; only the grid starts at the first
// burst of one block, and the bursts after it are watched as after an
// opening.
//
// A writer that paused without handing over the time it missed (a captured
// program that stopped and was taken up again by the same ring, a device
// that lost cycles for good) comes back any number of looks off the grid.
// Each of its bursts counted a block late (the most one counts), the due
// look moving by one every 150 bursts, for as many looks as the pause
// lasted: the ring was held a block below its target for as long as the
// stream ran, a burst that came a look later ran it dry, the stall margin
// grew a block at a time, and the controller pulled the pitch low to fill
// it (450 to 1200 ppm with a captured program taken up again). Bursts held
// up and handed over together keep the grid (their frames move the due look
// with them), and cycles of either side that come a look late stay within a
// look of it. So two bursts in a row more than two looks off the grid start
// it afresh where the second was seen.
//
// A writer whose device skipped cycles of its clock (a server that ran only
// the latest of the cycles its thread had missed) writes the skipped time as
// silence at once (skippedSilence()). Where the machine held the reader's
// device up together with the writer's, the reader has not read through
// that time yet: it runs its cycles for it late, one or two at a time,
// while the writer, late again, hands over a block between. The fill after
// the silence then lies up to the silence above its mean for two bursts or
// more; the median took it for real, the ring resynced and dropped what the
// reader's catch-up was about to read, and the reader played that much
// earlier than its figure until the controller made it up (72 frames a
// second). The part of the silence that lies above the fill the follower
// expects is therefore owed to the reader: the fills, the steering and so
// the resync threshold leave out what of it the reads have not taken yet.
// It expects the median of the last fills, and on top the time of the
// looks since that found the ring dry (they went through the skipped time
// as much as reads, and the stall margin grows by them). Where the reader
// read on through the skipped time, the ring ran down and the silence only
// brings the fill back: nothing is owed. Belongs to the reading thread.
class RingBurstFollower {
public:
    // The writer wrote `frames` of silence for time its device skipped,
    // ending at write position `end`; the look that first finds it written
    // works out what of it the reader owes. Call before the look.
    void skippedSilence(std::uint64_t end, std::uint32_t frames)
    {
        silenceEnd_ = end;
        silence_ = frames;
    }
    // Once a reader cycle, before a read of `frames`.
    void observe(const ChannelRingBuffer& ring, std::uint32_t frames)
    {
        ++looks_;
        const std::uint64_t w = ring.writePosition();
        const std::uint64_t resyncs = ring.resyncCount();
        if (w < seenWrite_) {
            forget(ring);  // cleared
        } else if (resyncs != resyncs_) {
            // The reader jumped to stand right after a burst, before the
            // read that followed the jump.
            standAtBurst(ring, ring.resyncPosition());
        }
        const std::uint64_t r = ring.readPosition();
        if (r == lookedAt_) {
            fills_ = 0;
            idle_ += frames;
        } else {
            reading_ = true;
        }
        lookedAt_ = r;
        if (w == seenWrite_) {
            return;
        }
        if (silence_ != 0 && w >= silenceEnd_) {
            oweSilence(w, r);
        }
        const std::uint64_t amount = w - seenWrite_;
        // Whole bursts seen together (one that landed just after a look,
        // with the next) count as bursts.
        recent_[seen_ % kRecent] = burst_ != 0 && amount > burst_ && amount % burst_ == 0 ? burst_ : amount;
        ++seen_;
        std::uint64_t sorted[kRecent];
        const std::uint64_t n = std::min<std::uint64_t>(seen_, kRecent);
        std::copy_n(recent_, n, sorted);
        std::nth_element(sorted, sorted + (n - 1) / 2, sorted + n);
        burst_ = sorted[(n - 1) / 2];
        seenWrite_ = w;
        // Opened on bursts other than the writer's steady ones of one reader
        // block: the grid was never timed, and starts at the first steady
        // burst, wherever that lands; its first bursts are then learnt as
        // after an opening. Opened on bursts of two blocks or more (two of
        // them seen together at the first looks), the fill it started on was
        // also sized for those, half a block or more off: the reader starts
        // again on the steady bursts.
        if (openedOn_ != 0 && burst_ == frames && openedOn_ != frames && seen_ - openedSeen_ <= kLearnBursts) {
            if (openedOn_ >= 2 * std::uint64_t(frames)) {
                openedOffGrid_ = true;
            } else if (blockTimed_ && blockFrames_ == frames) {
                startLearning();
            } else {
                learnFromGridStart_ = true;
            }
            openedOn_ = 0;
        }
        if (pending_ == 0) {
            pendingFrom_ = r;
            pendingLook_ = looks_;
        }
        pending_ += amount;
        std::uint64_t look = looks_;
        if (burst_ < 2 * std::uint64_t(frames) || amount >= burst_) {
            readAtBurst_ = r;  // whole, or more than whole: a late writer's
        } else if (pending_ >= burst_) {
            readAtBurst_ = pendingFrom_;  // the rest of a burst that came in parts
            look = pendingLook_;
        } else {
            return;
        }
        settled_ = pending_ <= burst_ + frames ? settled_ + 1 : 0;
        // More at once than a look brings: a writer held up that hands over
        // what it held up (a catch-up), which may leave the fill a step
        // above its target.
        if (settled_ == 0) timelineBroke();
        pending_ = 0;
        burstLook_ = look;
        const double late = lateness(look, frames);
        const bool caughtUp = idle_ != 0 && reading_ && late > 1.5 && late <= double(burst_) / frames + 1.5;
        // See the class comment: beyond half a look outside its window a
        // burst counts as that far, the writer's catch-up after a dry ring
        // as late as it came.
        const double off = caughtUp ? late : std::clamp(late, -0.5, 1.5);
        // A quarter of a burst or more outside its window: the writer's
        // timeline broke (a cycle it lost or handed over late, a surplus it
        // handed over early, looks of the reader's that never came), and
        // the fill may have stepped with it.
        const double quarterBurst = 0.25 * double(burst_) / double(frames);
        if (burst_ >= 2 * std::uint64_t(frames) && (late > 1.0 + quarterBurst || late < -quarterBurst)) timelineBroke();
        // Other bursts below two reader blocks keep their fill as measured:
        // seen at nearly every look, on two clocks the timeline would hide up
        // to a block of the writer's drift from the controller.
        keepFill(burst_ >= 2 * std::uint64_t(frames) ? double(frames) * (off - 0.5) + held_
                 : burst_ == frames                  ? atDueLook(look, frames)
                                                     : 0.0);
    }
    // The writer starts afresh: its bursts are learnt again.
    void forget(const ChannelRingBuffer& ring)
    {
        seen_ = 0;
        burst_ = 0;
        settled_ = 0;
        seenWrite_ = ring.writePosition();
        readAtBurst_ = lookedAt_ = ring.readPosition();
        resyncs_ = ring.resyncCount();
        fills_ = 0;
        pending_ = 0;
        timed_ = false;
        blockTimed_ = false;
        learning_ = 0;
        openedOffGrid_ = false;
        openedOn_ = 0;
        learnFromGridStart_ = false;
        lastCorrection_ = 0.0;
        silence_ = 0;
        owed_ = owedUntil_ = lastOwed_ = 0;
        expecting_ = false;
        idle_ = 0;
        reading_ = false;
        brokeAt_ = 0;
    }
    // The reader was moved to where its fill is as right after a burst.
    void standAtBurst(const ChannelRingBuffer& ring) { standAtBurst(ring, ring.readPosition()); }
    // ... to read position `from`, and may have read on since: a resync
    // within a read, or before it (the stall margin's), is seen at the next
    // look, after the read took its frames. Counted from after that read,
    // the follower took a fill a read lower for the fill right after the
    // burst, and the look for one that found nothing read (dry), so that it
    // also dropped the burst's lateness: the reads up to the next burst
    // steered a block or two below the fill the resync had left, the
    // controller at its limit and its integral wound up for seconds after.
    void standAtBurst(const ChannelRingBuffer& ring, std::uint64_t from)
    {
        readAtBurst_ = lookedAt_ = from;
        resyncs_ = ring.resyncCount();
        fills_ = 0;
        pending_ = 0;
        owed_ = owedUntil_ = 0;  // the jump took it
        keepFill(lastCorrection_);
    }
    // A reader that has not started owes no skip's silence: it is not held
    // up in it, and its gate skips what lies beyond the target (kept, the
    // silence stood above the target once the reads began, and resynced).
    void oweNothing() { owed_ = owedUntil_ = lastOwed_ = 0; }
    // Bursts of one reader block of `frames` are due on a grid from the last
    // burst on, its fill as measured (see atDueLook): for a reader about to
    // start. The grid started at the writer's first burst; but a writer's
    // first bursts often come otherwise than its later ones (a thread that
    // started late runs its cycles back to back to catch up, a server that
    // skipped its first cycles hands their time over at once as silence,
    // another thread clocked the first cycle before the writer's came), and
    // so may the reader's first looks. Started on such a burst, the grid lay
    // looks off the writer's steady bursts, each of them counted a whole
    // block off, and the due look moves only a look at a time, about 150
    // bursts each: the reader played a block earlier or later than its
    // figure for 10 to 20 seconds.
    void timeFromLastBurst(std::uint32_t frames)
    {
        openedOffGrid_ = false;  // the reader about to start again has seen it
        brokeAt_ = 0;            // the start puts the fill at its target
        openedOn_ = burst_;
        openedSeen_ = seen_;
        if (seen_ == 0 || burst_ != frames) return;
        startBlockGrid(frames, burstLook_);
        startLearning();
        offGrid_ = 0;
        fills_ = 0;
        keepFill(0.0);
    }
    // The first bursts after the grid was timed for a reader about to start
    // came a look off it (see the class comment): the reader starts again.
    bool openedOffGrid() const { return openedOffGrid_; }
    // The writer's bursts have run steadily for kSteadyAfterBreak since one
    // that broke its timeline (see timelineBroke()): the fill the reads
    // steer by is the writer's steady one again, to be judged once
    // (judgedAfterBreak()).
    bool dueAfterBreak() const
    {
        return brokeAt_ != 0 && seen_ >= brokeAt_ + kSteadyAfterBreak && settled_ >= kSteadyAfterBreak;
    }
    void judgedAfterBreak() { brokeAt_ = 0; }
    // Bursts seen; the burst in frames (0 before the first).
    std::uint64_t seen() const { return seen_; }
    // Whole bursts in a row, up to the last, that brought no more than a
    // look does (a reader block, and a burst that slid in beside it): the
    // writer runs as it will from now on. A writer's first bursts often come
    // otherwise (a thread that started late runs its cycles back to back, a
    // server that skipped the first cycles hands their time over at once),
    // and the burst (a median) and the fill taken from them are off until
    // they have passed.
    std::uint64_t settled() const { return settled_; }
    // The write position at the last look. The offsets below hold for the
    // ring as it was then: a read steered by them goes by this position
    // (ChannelRingBuffer::readPlanar's write limit), as a write landing
    // after the look would show as a whole burst above the target.
    std::uint64_t seenWrite() const { return seenWrite_; }
    std::uint64_t burst() const { return burst_; }

    // How far the fill right after a burst lies above its mean as the reads
    // of `frames` see it (exactly so for a burst of whole blocks).
    double lift(std::uint32_t frames) const { return burst_ > frames ? double(burst_ - frames) / 2.0 : 0.0; }
    // Frames read since the last burst, however late the next one is.
    std::uint64_t readSince(const ChannelRingBuffer& ring) const
    {
        const std::uint64_t r = ring.readPosition();
        return r > readAtBurst_ ? r - readAtBurst_ : 0;
    }
    // The fill right after the last burst, less the lift for reads of
    // `frames`: what the gate waits for.
    double fill(const ChannelRingBuffer& ring, std::uint32_t frames) const
    {
        return double(ring.availableFrames()) + double(readSince(ring)) - double(pending_) - double(lastOwed_) -
               lift(frames) + lastCorrection_;
    }
    // The fill right after the newest write in the ring, less the lift, for
    // a reader whose device skipped time before its next look (the engine's
    // server ran only the latest of the cycles its thread missed). Where the
    // ring holds writes no look has seen, no read has taken from them (every
    // read follows a look): the fill right after them is what the ring holds
    // now. fill() would add the frames read since the burst before them, so
    // that a writer held up together with the reader, whose block for the
    // current cycle had landed before the hold, counted a block above the
    // target: that block was dropped, the read ran dry, the stall margin
    // took it in and the pitch was pulled at the correction limit for 7 s
    // once the due look moved (blocks of 512).
    double fillAfterNewestWrite(const ChannelRingBuffer& ring, std::uint32_t frames) const
    {
        if (ring.writePosition() == seenWrite_) return fill(ring, frames);
        return double(ring.availableFrames()) - double(lastOwed_) - lift(frames);
    }
    // How far the last burst's fill as measured lies above the median of the
    // last three as counted at their due times (until three are known, above
    // its own as counted at its due time).
    double lateBy() const
    {
        if (fills_ < kFills) {
            return fills_ == 0 ? 0.0 : -lastCorrection_;
        }
        return double(lastFill_) - median(fill_[0], fill_[1], fill_[2]);
    }
    // The steering offset of a read right after a burst that came on time:
    // `offset` and the lift.
    std::int64_t restingOffset(std::uint32_t frames, std::uint32_t offset) const
    {
        return std::int64_t(offset) + std::llround(lift(frames));
    }
    // The latency offset to hand the ring's next read of `frames` so that
    // its controller, which compares the fill the read sees with one block
    // plus the offset, steers by the median fill (fill() less lateBy())
    // against one block plus `offset`. Negative when the writer is so late
    // that more than the offset was read since its last burst.
    std::int64_t steeringOffset(const ChannelRingBuffer& ring, std::uint32_t frames, std::uint32_t offset) const
    {
        return std::int64_t(offset) + std::llround(lift(frames) + lateBy()) + std::int64_t(pending_) +
               std::int64_t(lastOwed_) - std::int64_t(readSince(ring));
    }

private:
    static double median(double a, double b, double c)
    {
        return std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    // How many looks after its due time the whole burst ending at the write
    // position just seen came, first seen at `look` (0 to 1 for a burst on
    // time, not clamped); then moves the timeline on.
    double lateness(std::uint64_t look, std::uint32_t frames)
    {
        if (!timed_ || frames != timedFrames_) {
            timed_ = true;
            timedFrames_ = frames;
            rate_ = 1.0 / double(frames);  // on the reader's clock
            dueLook_ = double(look) - 0.5;
            dueWrite_ = seenWrite_;
            early_ = late_ = 0.0;
            learnt_ = false;
            held_ = 0.0;
            return 0.5;
        }
        const double span = double(seenWrite_ - dueWrite_);
        const double due = dueLook_ + span * rate_;
        double off = double(look) - due;
        // How far out of the window of a look this burst lies, either way.
        const double early = std::max(0.0, -off), late = std::max(0.0, off - 1.0);
        double step = 0.0;
        if (early > 0.0 && early_ > 0.0) {
            step = -std::min(early, early_);
        } else if (late > 0.0 && late_ > 0.0) {
            step = std::min(late, late_);
        }
        early_ = early;
        late_ = late;
        if (step != 0.0) {
            const double before = std::clamp(off, -0.5, 1.5);
            off -= step;
            if (!learnt_) {
                learnt_ = true;
                held_ = double(frames) * (before - std::clamp(off, -0.5, 1.5));
            }
        }
        dueLook_ = due + step;
        dueWrite_ = seenWrite_;
        return off;
    }
    // The first bursts on a grid just timed are watched for a run, or a
    // majority, a look off it (see openedOffGrid()).
    void startLearning()
    {
        learning_ = kLearnBursts;
        offRun_ = 0;
        offSide_ = 0;
        offLate_ = offEarly_ = 0;
        learnFromGridStart_ = false;
    }
    // A burst broke the writer's timeline: once its bursts run steadily
    // again, the gate judges the fill they leave (dueAfterBreak()). A grid
    // of one reader block a burst watches the bursts after it for a run, or
    // a majority, a look off it (openedOffGrid()).
    void timelineBroke()
    {
        brokeAt_ = seen_;
        if (blockTimed_ && learning_ == 0) startLearning();
    }
    // Bursts of one reader block of `frames` are due on a grid from the burst
    // just seen on, which counts as due at `look`.
    void startBlockGrid(std::uint32_t frames, std::uint64_t look)
    {
        blockTimed_ = true;
        blockFrames_ = frames;
        blockDue_ = std::int64_t(look);
        blockWrite_ = seenWrite_;
        seenLate_ = seenEarly_ = 0.0;
        learning_ = 0;
        farOff_ = 0;
    }
    // What a burst of one reader block seen at `look` adds to its fill as
    // measured to count it at its due look: a block if it came a look late
    // or more, less a block if it came a look early or more. The due look
    // moves by one once most of the recent bursts came a look late or early.
    double atDueLook(std::uint64_t look, std::uint32_t frames)
    {
        if (blockTimed_ && frames == blockFrames_ && (seenWrite_ - blockWrite_) % frames != 0) {
            // Part of a burst (a writer held up halfway, the rest to come):
            // as measured. A writer of smaller blocks than the reader's, whose
            // writes slid across the look, stays off the grid: start afresh.
            if (++offGrid_ < kOffGridToRestart) return 0.0;
            blockTimed_ = false;
        }
        offGrid_ = 0;
        if (!blockTimed_ || frames != blockFrames_) {
            startBlockGrid(frames, look);
            if (learnFromGridStart_) startLearning();
            return 0.0;
        }
        const std::int64_t due = blockDue_ + std::int64_t((seenWrite_ - blockWrite_) / frames);
        const std::int64_t off = std::int64_t(look) - due;
        if (off > kLooksOffToRetime || off < -kLooksOffToRetime) {
            // The writer's timeline broke (see the class comment): such a
            // burst counts as measured, and from the second in a row the
            // grid starts there afresh, its first bursts watched as after
            // an opening.
            timelineBroke();
            if (++farOff_ >= 2) {
                startBlockGrid(frames, look);
                startLearning();
            }
            return 0.0;
        }
        // Two looks off: a writer held up or one that lost a look's time.
        // Its next bursts are watched as after an opening: a grid that a
        // lost look shifted counts each of them a block off, the fill that
        // far from its target hidden until the due look moved (some 380
        // bursts on), and then pulled at the correction limit for seconds.
        if (off > 1 || off < -1) timelineBroke();
        farOff_ = 0;
        const std::int64_t late = std::clamp<std::int64_t>(off, -1, 1);
        seenLate_ += (double(late > 0) - seenLate_) * kSightingWeight;
        seenEarly_ += (double(late < 0) - seenEarly_) * kSightingWeight;
        if (learning_ != 0) {
            --learning_;
            offRun_ = late == 0 ? 0 : late == offSide_ ? offRun_ + 1 : 1;
            offSide_ = late;
            const std::uint32_t offThisSide = late > 0 ? ++offLate_ : late < 0 ? ++offEarly_ : 0;
            const bool inRunWindow = kLearnBursts - learning_ <= kLearnRunWindow;
            if ((inRunWindow && offRun_ >= kLearnRun) || offThisSide >= kLearnMost) {
                learning_ = 0;
                openedOffGrid_ = true;
            }
        }
        blockDue_ = due;
        blockWrite_ = seenWrite_;
        if (seenLate_ > kSightingsToMove || seenEarly_ > kSightingsToMove) {
            blockDue_ += seenLate_ > kSightingsToMove ? 1 : -1;
            seenLate_ = seenEarly_ = 0.0;
        }
        return double(frames) * double(late);
    }
    // The fill right after the burst just seen, before the lift: as measured,
    // and as at its due time with `correction` frames added.
    void keepFill(double correction)
    {
        const std::uint64_t measured = seenWrite_ > readAtBurst_ ? seenWrite_ - readAtBurst_ : 0;
        lastOwed_ = std::min(measured, readAtBurst_ < owedUntil_ ? std::min(owed_, owedUntil_ - readAtBurst_) : 0);
        lastFill_ = measured - lastOwed_;
        lastCorrection_ = correction;
        fill_[fills_ % kFills] = double(lastFill_) + correction;
        ++fills_;
        // The fill the next burst is expected at: the median of those known
        // (the larger of two), kept over looks that start the fills afresh.
        expected_ = fills_ == 1   ? fill_[0]
                    : fills_ == 2 ? std::max(fill_[0], fill_[1])
                                  : median(fill_[0], fill_[1], fill_[2]);
        expecting_ = true;
        idle_ = 0;
    }

    // The skip's silence the reader owes (see skippedSilence()): up to
    // owed_ frames, as many as the read position lies before owedUntil_;
    // lastOwed_ of them at the last burst's fill, which leaves them out.
    // A silence written and not yet seen: silence_ frames up to silenceEnd_.
    void oweSilence(std::uint64_t w, std::uint64_t r)
    {
        const std::uint64_t silence = silence_;
        silence_ = 0;
        owed_ = owedUntil_ = 0;
        if (!expecting_) {
            return;
        }
        const double above = double(w - std::min(w, r)) - (expected_ + double(idle_));
        if (above >= 1.0) {
            owed_ = std::min<std::uint64_t>(silence, std::uint64_t(std::llround(above)));
            owedUntil_ = r + owed_;
        }
    }

    std::uint64_t silenceEnd_ = 0;
    std::uint32_t silence_ = 0;
    std::uint64_t owed_ = 0;
    std::uint64_t owedUntil_ = 0;
    std::uint64_t lastOwed_ = 0;
    double expected_ = 0.0;  // see keepFill()
    bool expecting_ = false;
    bool reading_ = false;    // a look has found frames read since the writer started
    std::uint64_t idle_ = 0;  // frames of the looks since that found nothing read (dry)
    std::uint64_t seenWrite_ = 0;
    std::uint64_t readAtBurst_ = 0;
    std::uint64_t lookedAt_ = 0;  // the read position at the last look
    std::uint64_t resyncs_ = 0;
    static constexpr std::uint64_t kRecent = 8;
    std::uint64_t recent_[kRecent] = {};
    std::uint64_t burst_ = 0;
    std::uint64_t seen_ = 0;
    std::uint64_t settled_ = 0;
    std::uint64_t burstLook_ = 0;  // the look the last whole burst counts at
    static constexpr std::uint64_t kFills = 3;
    double fill_[kFills] = {};  // as at their due times
    std::uint64_t fills_ = 0;
    std::uint64_t lastFill_ = 0;  // as measured
    double lastCorrection_ = 0.0;
    // The writer's timeline: write position dueWrite_ due at look dueLook_,
    // rate_ looks a frame; how far the last burst lay before or after its
    // window of a look.
    std::uint64_t looks_ = 0;
    bool timed_ = false;
    std::uint32_t timedFrames_ = 0;
    double dueLook_ = 0.0;
    std::uint64_t dueWrite_ = 0;
    double rate_ = 0.0;
    double early_ = 0.0;
    double late_ = 0.0;
    bool learnt_ = false;  // the timeline has made its first move
    double held_ = 0.0;    // frames of that move the fills keep
    // Bursts of one reader block: write position blockWrite_ due at look
    // blockDue_; the running shares of the bursts seen a look late and a
    // look early (each burst weighs kSightingWeight), and the share at which
    // the due look moves.
    static constexpr double kSightingWeight = 1.0 / 128;
    static constexpr double kSightingsToMove = 0.95;
    static constexpr std::uint32_t kOffGridToRestart = 4;  // bursts in a row
    std::uint32_t offGrid_ = 0;
    // Bursts in a row seen more than kLooksOffToRetime looks off the grid.
    static constexpr std::int64_t kLooksOffToRetime = 2;
    std::uint32_t farOff_ = 0;
    // The first bursts after the gate timed the grid, and a run of them a
    // look off it to the same side (offSide_): kLearnRun in a row among the
    // first kLearnRunWindow, or kLearnMost to one side among the first
    // kLearnBursts, start the reader again.
    static constexpr std::uint32_t kLearnBursts = 32;
    static constexpr std::uint32_t kLearnRunWindow = 16;
    static constexpr std::uint32_t kLearnRun = 8;
    static constexpr std::uint32_t kLearnMost = 26;
    std::uint32_t learning_ = 0;
    std::uint32_t offRun_ = 0;
    std::int64_t offSide_ = 0;
    std::uint32_t offLate_ = 0, offEarly_ = 0;  // of the learning bursts
    std::uint64_t openedOn_ = 0;    // the burst when the reader last (re)started, 0 once judged
    std::uint64_t openedSeen_ = 0;  // bursts seen by then
    bool learnFromGridStart_ = false;  // the grid's next start is learnt as an opening's
    bool openedOffGrid_ = false;
    bool blockTimed_ = false;
    std::uint32_t blockFrames_ = 0;
    std::int64_t blockDue_ = 0;
    std::uint64_t blockWrite_ = 0;
    double seenLate_ = 0.0;
    double seenEarly_ = 0.0;
    std::uint64_t pendingLook_ = 0;
    // The bursts seen at the last one that broke the writer's timeline (0:
    // none since the fill was last judged), and how many steady ones after
    // it the fill is judged at: the median of the fills then holds only
    // bursts that came after it.
    static constexpr std::uint64_t kSteadyAfterBreak = 3;
    std::uint64_t brokeAt_ = 0;
    std::uint64_t pending_ = 0;      // frames of a burst that has not come whole yet
    std::uint64_t pendingFrom_ = 0;  // the read position at the look its first part came at
};

// A steered offset (RingBurstFollower::steeringOffset) plus a margin as a
// ring's read takes it: none below 0.
inline std::uint32_t ringReadOffset(std::int64_t steered, std::uint32_t margin = 0)
{
    return std::uint32_t(std::clamp<std::int64_t>(steered + std::int64_t(margin), 0, std::int64_t(UINT32_MAX)));
}

// Reader-side start of a ring: closed until the fill the reader steers by
// (RingBurstFollower) first reaches `frames` + `offset` frames, with the
// last two of the writer's bursts no more than a look brings (the writer
// runs steadily: opened on a late writer's catch-up, the reader took
// the catch-up for the writer's burst and its fill a block or more off what
// the writer's steady bursts then gave, and played that much off its figure
// until the drift control had made it up); it then skips what lies beyond, so that the
// first read starts on target instead of the controller pulling the pitch
// for seconds to get there. Open from then on (later underruns are the
// ring's to count and recover from), but for a writer of one reader block a
// burst whose first bursts after the opening came a look off the opening's,
// or that it opened on as bursts of another size
// (RingBurstFollower::openedOffGrid): it closes and opens again on them at
// once. restart() closes it for a writer that starts afresh. So does a
// skip of the reader's device (readerSkipped()), for a writer of one reader
// block a burst, once the writer's bursts run steadily again: the reader's
// looks miss the skipped cycles, and a writer held up along with it lost
// some of that time, or handed it over late and at once, so that the ring
// held a block or more off its target (below, it ran dry at the next writer
// a few milliseconds late; above, it stood below the ring's own threshold)
// and the follower's grid counted every burst a look late or early, its due
// look moving some 300 bursts on, the ring then pulled by a block at the
// correction limit. Opened again on the steady bursts, the ring starts at
// its target on a grid timed afresh: a few cycles of silence or a skip,
// inside the skip's own gap. So does a break of the writer's timeline that
// the follower sees (RingBurstFollower::dueAfterBreak: a burst a quarter
// burst or more off its time, two looks or more off the grid, more at
// once than a look brings), where the fill the writer's steady bursts
// leave after it stands more than kRingStepFrames off the target: a
// cycle lost or handed over late on either side left the ring a step off,
// which the controller read off at its correction limit for seconds (a
// reader of 64 whose writer of 512 lost 5 ms: 1500 ppm flat for 3 s and
// more).
// Call open() once every reader cycle. Belongs to the reading thread.
class RingReadGate {
public:
    bool open(ChannelRingBuffer& ring, std::uint32_t frames, std::uint32_t offset)
    {
        bursts_.observe(ring, frames);
        // Opens again on the steady bursts: after a skip of the reader's
        // device once they run steadily (the skip's reopening stands in for
        // the others meanwhile), where the first bursts after an opening
        // came off its grid, or where a break left the fill a step off.
        if (open_ && reopenAfter_ != 0) {
            if (bursts_.seen() >= reopenAfter_ && bursts_.settled() >= 2) open_ = false;
        } else if (open_ && bursts_.openedOffGrid()) {
            open_ = false;
        } else if (open_ && bursts_.dueAfterBreak()) {
            // The error the next read's controller would see: more than it
            // reads off in a short while, the gate opens again on the
            // writer's steady bursts, dropping what lies above the target
            // or staying silent until it is there.
            bursts_.judgedAfterBreak();
            const std::uint32_t steered = ringReadOffset(bursts_.steeringOffset(ring, frames, offset));
            const double error = double(ring.availableFrames(bursts_.seenWrite())) - double(frames) - double(steered);
            if (std::abs(error) > double(kRingStepFrames)) open_ = false;
        }
        if (!open_) {
            reopenAfter_ = 0;
            bursts_.oweNothing();
        }
        if (!open_ && bursts_.seen() >= 2 && (bursts_.settled() >= 2 || bursts_.seen() >= kUnsettledBursts)) {
            bursts_.timeFromLastBurst(frames);
            const double excess = bursts_.fill(ring, frames) - double(std::uint64_t(frames) + offset);
            if (excess >= 0.0) {
                ring.discard(std::uint32_t(std::llround(excess)));
                bursts_.standAtBurst(ring);
                open_ = true;
            }
        }
        return open_;
    }
    void close() { open_ = false; }
    bool isOpen() const { return open_; }
    // The reader's device skipped cycles (see the class comment): for a
    // writer of one reader block of `frames` a burst, the gate opens again
    // once two bursts have come since and the writer runs steadily. A writer
    // of larger bursts keeps its reader: the fill it steers by is measured
    // afresh each burst, without a grid of looks, and a reopening that found
    // it a few frames short waited silent for a whole burst (85 ms at bursts
    // of 4096 read in 32).
    void readerSkipped(std::uint32_t frames)
    {
        if (open_ && bursts_.burst() == frames) reopenAfter_ = bursts_.seen() + 2;
    }
    // See RingBurstFollower::skippedSilence.
    void skippedSilence(std::uint64_t end, std::uint32_t frames) { bursts_.skippedSilence(end, frames); }
    void restart(const ChannelRingBuffer& ring)
    {
        open_ = false;
        bursts_.forget(ring);
    }
    const RingBurstFollower& bursts() const { return bursts_; }

private:
    // A writer whose bursts never come twice in a row as a look brings (sizes
    // that vary with no steady burst) is started on after this many bursts
    // anyway: its fill may be off, but a gate that never opens is silence.
    static constexpr std::uint64_t kUnsettledBursts = 32;
    bool open_ = false;
    std::uint64_t reopenAfter_ = 0;  // bursts seen at which a skip's reopening is due; 0: none
    RingBurstFollower bursts_;
};

// What a reader keeps on top of its offset because its ring ran dry: the
// offset covers the blocks of two steady clocks, not a thread that wakes
// late (a PipeWire graph cycle that comes late, an IO thread the machine
// held up). Each time the ring runs dry, the silence the reader played
// until frames came again is added to the margin, so a stall of the same
// length finds enough buffered the next time and breaks the audio once at
// most. The frames held up come in later, so the fill after such a stall
// already holds that much more than the target; raising the target by it
// keeps them instead of draining them again. A stall longer than
// kMaxStallMarginFrames is a writer that stopped, not a late one, and
// teaches nothing; the margin never grows beyond that either.
//
// A stall is often a passing load on the machine, and the margin is latency
// the listener hears. Once the reader has read kSteadyFrames without a
// stall, it gives the margin back: it reads a little faster than the
// controller asks (the same resampling read, so the audio stays whole), and
// lowers the margin by every whole frame it has taken that way, so the
// controller's target follows the fill and the controller sees no error
// from it. While sound passes, kGiveBackSpeedUp: with the controller's own
// ripple the pitch stays within 100 ppm of the source's, and the full
// margin takes about nine minutes at 48 kHz. While every sample the read
// takes is below kQuietLevel (a pause in speech, silence between pieces) a
// change of pitch can be neither heard nor measured, and the reader takes
// kQuietGiveBackSpeedUp: the full margin is back within a minute of quiet.
// A stall meanwhile starts the wait anew, also one the margin bridged (a
// read that would have run dry without it), and one that runs the ring dry
// grows the margin again.
//
// The frames held up may come to more than the margin takes in: the margin
// stops at its limit, and a stall that ran the ring dry for longer teaches
// it nothing, yet the writer may still deliver all it held up. The ring's
// own resync threshold lies five reader blocks above the target, margin
// included, so such a backlog can stand just below it: at reader blocks of
// 512 that is 2560 frames, which the controller, at its correction limit,
// takes half a minute to read off (72 frames a second at 48 kHz), the pitch
// 1500 ppm high all the while. From the read that ran the ring dry until the
// stream has run steadily again (kSteadyFrames), the reader therefore
// resyncs the ring (ChannelRingBuffer::resync) once its fill stands more
// than kBacklogFrames above the target: what the correction limit reads off
// in two seconds. That is one break, mostly inside the gap the stall already
// made, instead of a pitch held off for many seconds; frames the margin did
// take in stay, and outside the stall's aftermath the ring is left to its
// own threshold.
class RingStallMargin {
public:
    static constexpr std::uint32_t kMaxStallMarginFrames = 2048;
    // Frames read without a stall before the margin shrinks (10 s at
    // 44.1 kHz).
    static constexpr std::uint64_t kSteadyFrames = 441000;
    // How much faster the reader consumes while the margin shrinks under
    // sound: 80 ppm, within 100 ppm with the controller's ripple of about a
    // frame's error.
    static constexpr double kGiveBackSpeedUp = 0.00008;
    // ... and under quiet: 0.09 %, under 0.1 % with the ripple; the full
    // margin takes 2048 / 0.0009 frames (47 s at 48 kHz).
    static constexpr double kQuietGiveBackSpeedUp = 0.0009;
    // Quiet: every sample below -60 dBFS.
    static constexpr float kQuietLevel = 0.001f;
    // Fill above the target after a stall that is dropped at once rather
    // than read off: what the correction limit takes in 2 s at 48 kHz.
    static constexpr std::uint32_t kBacklogFrames = kRingStepFrames;

    // One read of `frames` frames (ChannelRingBuffer::readPlanar) with
    // `offset` plus the margin (a steered offset may be negative, see
    // RingBurstFollower::steeringOffset), of the frames written up to
    // `writeLimit` (the write position the offset was worked out at,
    // RingBurstFollower::seenWrite). When the ring has frames again after
    // running dry, the margin grows before the read, so that this read
    // already keeps what was held up. `atBurst`: nothing has been read since
    // the writer's last burst (RingBurstFollower::readSince is 0), the only
    // place a backlog after a stall is dropped: the follower, seeing the
    // resync, takes the fill there as right after a burst (dropped halfway
    // down a burst's sawtooth, the fill it then steered by lay up to a
    // reader block off for seconds). `restingOffset`: the offset the reads
    // steer by right after a burst that came on time
    // (RingBurstFollower::restingOffset), where a fill past the ring's own
    // resync threshold sends the ring. Belongs to the reading thread.
    void read(ChannelRingBuffer& ring, float* const* dst, std::uint32_t channels, std::uint32_t frames,
              std::int64_t offset, std::uint64_t writeLimit = ChannelRingBuffer::kNoWriteLimit,
              bool atBurst = false, std::int64_t restingOffset = INT64_MAX)
    {
        std::uint32_t margin = margin_.load(std::memory_order_relaxed);
        if (dry_ != 0 && ring.availableFrames(writeLimit) >= std::uint64_t(frames) + 2) {
            if (dry_ <= kMaxStallMarginFrames) {
                margin = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(margin) + dry_, kMaxStallMarginFrames));
                margin_.store(margin, std::memory_order_relaxed);
            }
            dry_ = 0;
            refilling_ = true;
        }
        const std::uint32_t kept = ringReadOffset(offset, margin);
        if (refilling_) {
            // Where the reader, not the writer, took the frames the stall
            // missed (an output that ran the graph cycles it lost), the fill
            // lies below the grown target: the controller would take it
            // there over seconds, the latency creeping up all the while
            // past what the figures say. The reader stays silent until the
            // ring holds the target, so the latency steps at once, inside
            // the gap the stall already made.
            if (ring.availableFrames(writeLimit) < std::uint64_t(frames) + kept) {
                for (std::uint32_t c = 0; c < channels; ++c)
                    if (dst[c]) std::fill_n(dst[c], frames, 0.0f);
                return;
            }
            refilling_ = false;
        }
        if (afterStall_ && atBurst && ring.availableFrames(writeLimit) > std::uint64_t(frames) + kept + kBacklogFrames) {
            ring.resync(frames + kept, writeLimit);
        }
        // A read that finds less than the margin above a dry read is a stall
        // the margin bridged: the margin is still needed, and the wait
        // starts anew.
        if (ring.availableFrames(writeLimit) < std::uint64_t(frames) + 2 + margin) {
            steady_ = 0;
        }
        double speedUp = 0.0;
        if (margin != 0 && steady_ >= kSteadyFrames) {
            // What the read interpolates over: its frames at the fastest
            // ratio, the phase and the next frame.
            const std::uint32_t span = frames + frames / 256 + 3;
            speedUp = ring.peak(span) < kQuietLevel ? kQuietGiveBackSpeedUp : kGiveBackSpeedUp;
        }
        // A fill past the ring's own resync threshold: the read would resync
        // to the target it steers by, which a writer's catch-up after a hold
        // (its held-up blocks at once, taken for a burst that came late)
        // lifts by what the catch-up brought, and the fill would stand that
        // far above the target once the writer ran on. The ring goes to the
        // target of a burst on time instead.
        if (restingOffset != INT64_MAX) {
            const std::uint32_t resting = ringReadOffset(restingOffset, margin);
            if (resting < kept && ring.availableFrames(writeLimit) > 6 * std::uint64_t(frames) + kept)
                ring.resync(frames + resting, writeLimit);
        }
        const std::uint64_t underruns = ring.underrunCount();
        ring.readPlanar(dst, channels, frames, kept, false, speedUp, writeLimit);
        if (ring.underrunCount() != underruns) {
            dry_ = std::min<std::uint64_t>(dry_ + frames, kMaxStallMarginFrames + 1ull);
            afterStall_ = true;
            return;
        }
        steady_ = std::min<std::uint64_t>(steady_ + frames, kSteadyFrames);
        if (steady_ == kSteadyFrames) afterStall_ = false;
        if (speedUp != 0.0) {
            given_ += double(frames) * speedUp;
            const double whole = std::floor(given_);
            if (whole >= 1.0) {
                given_ -= whole;
                margin_.store(margin - std::min(margin, std::uint32_t(whole)), std::memory_order_relaxed);
            }
        }
    }
    // Frames on top of the offset; safe to read from any thread.
    std::uint32_t frames() const { return margin_.load(std::memory_order_relaxed); }

private:
    std::uint64_t dry_ = 0;
    bool refilling_ = false;
    bool afterStall_ = false;   // from a read that ran dry until the stream runs steadily
    std::uint64_t steady_ = 0;  // frames read since the last stall, up to kSteadyFrames
    double given_ = 0.0;        // frames taken beyond the stream and not yet off the margin
    std::atomic<std::uint32_t> margin_{0};
};

}  // namespace qev
