/*
 * Paints level bars, missing-device banners and latency labels, and keeps the live ones in step
 * with the telemetry store. The store's change signal runs each live widget's refresh(), which
 * looks up its device and node afresh and repaints, shows or hides only when the visible result
 * differs. Absent data is an ordinary case: it reads as silence, as not missing or as zero
 * latency. The bars share pre-drawn segment rows, so a new level costs two image copies.
 */
#include "widgets/Meters.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>

#include "viewmodel/MeterTelemetryStore.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioPaint.h"
#include "widgets/StudioSymbols.h"
#include "widgets/StudioTheme.h"

namespace tandrel {
namespace {

// Logical pixels. sizeHint(), the partial updates and the painting all build on these, so the
// reserved height and the drawn rows stay in agreement.
constexpr double kSegmentRowHeight = 6;
constexpr double kSegmentGap = 1.5;
constexpr double kRowGap = 1.5;

QFont scaleFont() { return studioMonoFont(7.5); }

// Null means the kind has no per-node list. telemetryLevel() answers master and virtualOut from
// other fields before it gets here.
const std::vector<NodeMeterDTO>* meterList(const DeviceTelemetryDTO& telemetry, MeterSourceKind kind) {
  switch (kind) {
    case MeterSourceKind::source: return &telemetry.sourceMeters;
    case MeterSourceKind::vst3: return &telemetry.vst3Meters;
    case MeterSourceKind::mixer: return &telemetry.mixerMeters;
    case MeterSourceKind::physicalOut: return &telemetry.monitorMeters;
    case MeterSourceKind::master:
    case MeterSourceKind::virtualOut: return nullptr;
  }
  return nullptr;
}

// The result points into the store's own map, so callers use it within one refresh and do not keep
// it. A null store and an unknown device both give null.
const DeviceTelemetryDTO* deviceTelemetry(const MeterTelemetryStore* store, const std::string& deviceId) {
  if (!store) return nullptr;
  const auto& map = store->telemetryByDevice();
  const auto found = map.find(deviceId);
  return found == map.end() ? nullptr : &found->second;
}

const NodeMeterDTO* findMeter(const DeviceTelemetryDTO& telemetry, MeterSourceKind kind, const std::string& nodeId) {
  const std::vector<NodeMeterDTO>* list = meterList(telemetry, kind);
  if (!list) return nullptr;
  const auto found = std::find_if(list->begin(), list->end(), [&](const NodeMeterDTO& m) { return m.nodeId == nodeId; });
  return found == list->end() ? nullptr : &*found;
}

// A channel outside the reported peaks reads as silence, which covers a node that reports fewer
// channels than its card shows.
float peakAt(const std::vector<float>& peaks, std::int64_t channel) {
  if (channel < 0 || channel >= std::int64_t(peaks.size())) return 0.0f;
  return peaks[std::size_t(channel)];
}

}  // namespace

// ------------------------------------------------------------ DBFSVUMeterBar

DBFSVUMeterBar::DBFSVUMeterBar(float level, bool isEnabled, bool showScaleMarks, QWidget* parent)
    : QWidget(parent), level_(level), enabled_(isEnabled), scaleMarks_(showScaleMarks) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(sizeHint().height());
}

// Maps -60..0 dB linearly onto the segments and rounds up. A level of 0.5 is -6.02 dB, so p is
// 53.98 and f about 0.9: nine tenths of the row lights up, the last segment begun counting as lit.
int DBFSVUMeterBar::litSegmentCount(float level, bool isEnabled) {
  if (!isEnabled) return 0;
  // Written as a negated comparison so that NaN also counts as silence. The limit of 0.0001 is -80
  // dB, and it keeps zero away from log10().
  if (!(level > 0.0001f)) return 0;
  const double db = 20.0 * std::log10(double(level));
  // Levels at or above full scale, infinity included, fill the bar; those under -60 dB are raised
  // to it.
  const double p = db >= 0 ? 60.0 : std::max(db, -60.0) + 60.0;
  const double f = std::clamp(p / 60.0, 0.0, 1.0);
  // The lower bound of 1 matters between -80 and -60 dB, where f is 0: a faint signal still lights
  // one segment.
  return std::clamp(int(std::ceil(f * segmentCount)), 1, segmentCount);
}

// The colour follows the level at the segment's upper edge, which is 0 dB for the last one. The
// comparisons are strict, so a segment ending exactly at -6 dB is still yellow and one ending at
// -18 dB still green.
QColor DBFSVUMeterBar::segmentColour(int index) {
  const double top = double(index + 1) / segmentCount * 60.0 - 60.0;
  if (top > -6) return srgb(0.937, 0.267, 0.267);
  if (top > -18) return srgb(0.98, 0.8, 0.082);
  return srgb(0.133, 0.773, 0.369);
}

// There is one gap fewer than there are segments. The floor of 1 keeps segments visible in a very
// narrow bar, whose row then runs past the right edge and is cut off there.
double DBFSVUMeterBar::segmentWidth(double width) {
  return std::max((width - (segmentCount - 1) * kSegmentGap) / segmentCount, 1.0);
}

void DBFSVUMeterBar::setLevel(float level) {
  // The count must be taken before level_ changes. Levels that light the same number of segments
  // look alike, so they cause no repaint.
  const int before = litSegments();
  level_ = level;
  // Only the row of segments changes, not the scale marks under it.
  if (litSegments() != before) update(QRect(0, 0, width(), int(std::ceil(kSegmentRowHeight))));
}

void DBFSVUMeterBar::setMeterEnabled(bool isEnabled) {
  // The level is kept while the meter is disabled, so enabling it shows the current value without
  // waiting for telemetry.
  if (isEnabled == enabled_) return;
  enabled_ = isEnabled;
  update(QRect(0, 0, width(), int(std::ceil(kSegmentRowHeight))));
}

void DBFSVUMeterBar::setShowScaleMarks(bool show) {
  if (show == scaleMarks_) return;
  scaleMarks_ = show;
  // sizeHint() reads scaleMarks_, so the flag has to be set first for the new height to include or
  // drop the marks.
  setFixedHeight(sizeHint().height());
  update();
}

QSize DBFSVUMeterBar::sizeHint() const {
  double height = kSegmentRowHeight;
  if (scaleMarks_) height += kRowGap + QFontMetricsF(scaleFont()).height();
  return {100, int(std::ceil(height))};
}

QSize DBFSVUMeterBar::minimumSizeHint() const { return {20, sizeHint().height()}; }

// Returns the dark row at index 0 and the lit row at index 1. The reference points into the table,
// which a later call may clear or rehash, so it is to be used before the next call.
const std::array<QImage, 2>& DBFSVUMeterBar::segmentRows(int width, qreal dpr) {
  // Images, not pixmaps: the table outlives the application object.
  static QHash<QString, std::array<QImage, 2>> made;
  // Width and pixel ratio are all that varies; height and colours are the same for every meter.
  const QString key = QStringLiteral("%1/%2").arg(width).arg(dpr);
  if (const auto found = made.constFind(key); found != made.cend()) return *found;
  // Resizing a window passes through many widths, so the table is emptied once it holds more than
  // 64 of them and fills again on demand.
  if (made.size() > 64) made.clear();
  const double w = segmentWidth(width);
  std::array<QImage, 2> rows;
  for (int state = 0; state < 2; ++state) {
    QImage& row = rows[std::size_t(state)];
    row = QImage((QSizeF(width, kSegmentRowHeight) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    row.setDevicePixelRatio(dpr);
    row.fill(Qt::transparent);
    QPainter rp(&row);
    rp.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < segmentCount; ++i) {
      const QRectF segment(i * (w + kSegmentGap), 0, w, kSegmentRowHeight);
      const QColor colour = segmentColour(i);
      // Dark segments keep their own colour at 14 % opacity, so the green, yellow and red zones
      // show even in silence.
      rp.fillPath(roundedPath(segment, 1), state == 1 ? colour : withAlpha(colour, 0.14));
    }
  }
  return *made.insert(key, rows);
}

void DBFSVUMeterBar::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int lit = litSegments();
  const double w = segmentWidth(width());
  // The row is drawn once all lit and once all dark for a width (meters of
  // one width share them); a frame takes the lit segments from the one and
  // the rest from the other, cut at the first pixel of the first dark
  // segment (the 1.5-point gap before it leaves that pixel free of the lit
  // segment's edge).
  const qreal dpr = devicePixelRatioF();
  const std::array<QImage, 2>& rows = segmentRows(width(), dpr);
  // Were w 3.6 with three segments lit, 3 * 5.1 = 15.3 would be floored to 15, inside the gap
  // after the third segment's end at 13.8. The full and the empty row skip the sum, so rounding
  // cannot leave a sliver of the other image.
  const double cut = lit >= segmentCount ? width() : (lit == 0 ? 0.0 : std::floor(lit * (w + kSegmentGap)));
  // The target rectangle is in logical pixels but the source rectangle is in the image's own
  // pixels, hence the factor dpr.
  if (cut > 0) p.drawImage(QRectF(0, 0, cut, kSegmentRowHeight), rows[1], QRectF(0, 0, cut * dpr, kSegmentRowHeight * dpr));
  if (cut < width()) {
    p.drawImage(QRectF(cut, 0, width() - cut, kSegmentRowHeight), rows[0],
                 QRectF(cut * dpr, 0, (width() - cut) * dpr, kSegmentRowHeight * dpr));
  }
  // A level change updates rows 0 to 5 only, so the rectangle's bottom is 5 and the text is left
  // alone. A full repaint reaches further down and draws it.
  if (scaleMarks_ && event->rect().bottom() >= kSegmentRowHeight) {
    const QFont font = scaleFont();
    p.setFont(font);
    p.setPen(grey(0.45));
    // The marks are laid out once per width.
    if (marks_.empty() || marksWidth_ != width()) {
      const QFontMetricsF fm(font);
      const QStringList texts = {QStringLiteral("-60"), QStringLiteral("-18"), QStringLiteral("-6"),
                                 QStringLiteral("0dB")};
      double total = 0;
      for (const QString& mark : texts) total += fm.horizontalAdvance(mark);
      // Four texts leave three gaps. At a width of 120 with texts 60 wide in total, each gap is
      // 20, which puts the first mark at the left edge and the end of the last at the right. In a
      // narrower bar the gap stops at 0 rather than letting the marks overlap.
      const double gap = std::max(0.0, (width() - total) / (texts.size() - 1));
      double x = 0;
      const double top = kSegmentRowHeight + kRowGap;
      marks_.clear();
      for (const QString& mark : texts) {
        QStaticText text(mark);
        text.setTextFormat(Qt::PlainText);
        // Does the text layout now, with the font used for drawing, so that later paints can reuse
        // it.
        text.prepare(QTransform(), font);
        marks_.push_back({QPointF(x, top), std::move(text)});
        x += fm.horizontalAdvance(mark) + gap;
      }
      marksWidth_ = width();
    }
    for (const auto& [at, text] : marks_) p.drawStaticText(at, text);
  }
}

// ------------------------------------------------------------- live meters

float telemetryLevel(const MeterTelemetryStore* store, const std::string& deviceId, MeterSourceKind kind,
                     const std::string& nodeId, std::int64_t channel) {
  // Anything not found on the way, be it store, device, node or channel, gives 0. The master level
  // ignores both nodeId and channel, a virtual output ignores nodeId.
  const DeviceTelemetryDTO* telemetry = deviceTelemetry(store, deviceId);
  if (!telemetry) return 0.0f;
  switch (kind) {
    case MeterSourceKind::master: return telemetry->masterPeak;
    case MeterSourceKind::virtualOut: return peakAt(telemetry->outputChannelPeaks, channel);
    default: break;
  }
  const NodeMeterDTO* meter = findMeter(*telemetry, kind, nodeId);
  return meter ? peakAt(meter->channelPeaks, channel) : 0.0f;
}

LiveChannelMeter::LiveChannelMeter(MeterTelemetryStore* store, std::string deviceId, MeterSourceKind kind,
                                   std::string nodeId, std::int64_t channel, bool isEnabled, bool showScaleMarks,
                                   QWidget* parent)
    : DBFSVUMeterBar(0, isEnabled, showScaleMarks, parent),
      store_(store),
      deviceId_(std::move(deviceId)),
      kind_(kind),
      nodeId_(std::move(nodeId)),
      channel_(channel) {
  // Later changes arrive through the signal; the refresh() below picks up what the store holds
  // already, so a new meter does not start dark.
  if (store) connect(store, &MeterTelemetryStore::telemetryByDeviceChanged, this, &LiveChannelMeter::refresh);
  refresh();
}

void LiveChannelMeter::setDeviceId(const std::string& deviceId) {
  if (deviceId == deviceId_) return;
  // The old device's level would stay on display until the next telemetry change, so the new one
  // is read at once.
  deviceId_ = deviceId;
  refresh();
}

// Runs on every telemetry change, whichever device it concerns. That is affordable because
// setLevel() repaints only for a different number of lit segments.
void LiveChannelMeter::refresh() { setLevel(telemetryLevel(store_, deviceId_, kind_, nodeId_, channel_)); }

// The empty node id and channel 0 are fillers, since the master peak is looked up by device alone.
LiveMasterVUMeter::LiveMasterVUMeter(MeterTelemetryStore* store, const std::string& deviceId, bool isEnabled,
                                     QWidget* parent)
    : LiveChannelMeter(store, deviceId, MeterSourceKind::master, {}, 0, isEnabled, false, parent) {}

LiveSourceChannelMeter::LiveSourceChannelMeter(MeterTelemetryStore* store, const std::string& deviceId,
                                               const std::string& sourceId, std::int64_t channel, bool isEnabled,
                                               QWidget* parent)
    : LiveChannelMeter(store, deviceId, MeterSourceKind::source, sourceId, channel, isEnabled, false, parent) {}

LiveVST3ChannelMeter::LiveVST3ChannelMeter(MeterTelemetryStore* store, const std::string& deviceId,
                                           const std::string& nodeId, std::int64_t channel, bool isEnabled,
                                           QWidget* parent)
    : LiveChannelMeter(store, deviceId, MeterSourceKind::vst3, nodeId, channel, isEnabled, false, parent) {}

LiveMixerChannelMeter::LiveMixerChannelMeter(MeterTelemetryStore* store, const std::string& deviceId,
                                             const std::string& mixerId, std::int64_t channel, bool isEnabled,
                                             QWidget* parent)
    : LiveChannelMeter(store, deviceId, MeterSourceKind::mixer, mixerId, channel, isEnabled, false, parent) {}

// Only the channel selects the level here, from the device's output peaks, so the node id stays
// empty.
LiveVirtualOutChannelMeter::LiveVirtualOutChannelMeter(MeterTelemetryStore* store, const std::string& deviceId,
                                                       std::int64_t channel, bool isEnabled, bool showScaleMarks,
                                                       QWidget* parent)
    : LiveChannelMeter(store, deviceId, MeterSourceKind::virtualOut, {}, channel, isEnabled, showScaleMarks, parent) {}

// Unlike a virtual output, this one is looked up by monitorId in the device's monitor meters and
// then by channel.
LivePhysicalOutChannelMeter::LivePhysicalOutChannelMeter(MeterTelemetryStore* store, const std::string& deviceId,
                                                         const std::string& monitorId, std::int64_t channel,
                                                         bool isEnabled, bool showScaleMarks, QWidget* parent)
    : LiveChannelMeter(store, deviceId, MeterSourceKind::physicalOut, monitorId, channel, isEnabled, showScaleMarks,
                       parent) {}

// ---------------------------------------------------------- missing banners

namespace {
// Serves as text size and as symbol width, so the icon scales with the text.
constexpr double kBannerPx = 10.5;
QFont bannerFont() { return studioFont(kBannerPx); }
}  // namespace

LiveMissingBanner::LiveMissingBanner(MeterTelemetryStore* store, std::string deviceId, MeterSourceKind kind,
                                     std::string nodeId, QString text, bool isActive, QWidget* parent)
    : QWidget(parent),
      store_(store),
      deviceId_(std::move(deviceId)),
      kind_(kind),
      nodeId_(std::move(nodeId)),
      text_(std::move(text)),
      active_(isActive) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(sizeHint().height());
  if (store) connect(store, &MeterTelemetryStore::telemetryByDeviceChanged, this, &LiveMissingBanner::refresh);
  showing_ = true;  // so that refresh() hides a banner that is not due
  // A banner that is due makes refresh() return early and appears together with its parent. One
  // that is not due is hidden explicitly, which stops the parent's show from revealing it.
  refresh();
}

// Activity and the missing flag must both hold for the banner to show; switching either one
// re-evaluates the pair.
void LiveMissingBanner::setActive(bool isActive) {
  if (isActive == active_) return;
  active_ = isActive;
  refresh();
}

void LiveMissingBanner::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
}

// Missing needs positive evidence: a meter for the node whose isMissing flag is set. While the
// device or node has no telemetry, the banner stays hidden.
void LiveMissingBanner::refresh() {
  bool missing = false;
  if (const DeviceTelemetryDTO* telemetry = deviceTelemetry(store_, deviceId_)) {
    const NodeMeterDTO* meter = findMeter(*telemetry, kind_, nodeId_);
    missing = meter && meter->isMissing;
  }
  const bool show = missing && active_;
  // Showing or hiding makes the surrounding layout rearrange itself, so it is done on a change
  // only and not for each telemetry update.
  if (show == showing_) return;
  showing_ = show;
  setVisible(show);
}

QSize LiveMissingBanner::sizeHint() const {
  const QFontMetricsF fm(bannerFont());
  // The width is 10 on either side, the symbol, a gap of 5 and the text: 100 of text gives 135.5,
  // rounded up to 136. The height is one text line with 7 free above it. paintEvent() uses the
  // same numbers, so the two must change together.
  return {int(std::ceil(20 + kBannerPx + 5 + fm.horizontalAdvance(text_))), int(std::ceil(7 + fm.height()))};
}

void LiveMissingBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFont font = bannerFont();
  const QFontMetricsF fm(font);
  const QRectF row(10, 7, width() - 20, height() - 7);
  drawStudioSymbol(p, QRectF(row.left(), row.top(), kBannerPx, row.height()),
                   QStringLiteral("exclamationmark.triangle.fill"), kBannerPx, srgb(0.96, 0.78, 0.25));
  p.setFont(font);
  p.setPen(grey(0.85));
  const QRectF textRect(row.left() + kBannerPx + 5, row.top(), row.width() - kBannerPx - 5, row.height());
  // The widget may be given less width than its hint asks for; the end of the text then gives way
  // to an ellipsis.
  p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
             fm.elidedText(text_, Qt::ElideRight, textRect.width()));
}

namespace {
QString sourceBannerText(bool isApp) {
  return isApp ? QStringLiteral("App Inactive (Waiting...)") : QStringLiteral("Source Device Missing");
}
}  // namespace

LiveSourceMissingBanner::LiveSourceMissingBanner(MeterTelemetryStore* store, const std::string& deviceId,
                                                 const std::string& sourceId, bool isApp, bool isActive,
                                                 QWidget* parent)
    : LiveMissingBanner(store, deviceId, MeterSourceKind::source, sourceId, sourceBannerText(isApp), isActive,
                        parent) {}

// Goes through setText(), so an unchanged kind causes no repaint. Whether the banner shows is not
// affected.
void LiveSourceMissingBanner::setIsApp(bool isApp) { setText(sourceBannerText(isApp)); }

LivePhysicalOutMissingBanner::LivePhysicalOutMissingBanner(MeterTelemetryStore* store, const std::string& deviceId,
                                                           const std::string& monitorId, bool isActive,
                                                           QWidget* parent)
    : LiveMissingBanner(store, deviceId, MeterSourceKind::physicalOut, monitorId,
                        QStringLiteral("Hardware Output Missing"), isActive, parent) {}

// ------------------------------------------------------------ latency label

namespace {
QFont latencyFont() { return studioMonoFont(9.5); }
}  // namespace

LiveVST3LatencyLabel::LiveVST3LatencyLabel(MeterTelemetryStore* store, std::string deviceId, std::string nodeId,
                                           double sampleRate, QWidget* parent)
    : QWidget(parent), store_(store), deviceId_(std::move(deviceId)), nodeId_(std::move(nodeId)), sampleRate_(sampleRate) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(sizeHint().height());
  if (store) connect(store, &MeterTelemetryStore::telemetryByDeviceChanged, this, &LiveVST3LatencyLabel::refresh);
  // Gives refresh() a text to compare with, the one that fits the initial latency of zero.
  text_ = latencyText(0, sampleRate_);
  refresh();
}

// 512 samples at 48000 Hz are 10.67 ms and read "PDC: 512 smp (10.7ms)". Zero and negative counts
// read as no latency.
QString LiveVST3LatencyLabel::latencyText(std::int64_t latencySamples, double sampleRate) {
  if (latencySamples < 1) return QStringLiteral("0 Latency");
  // A rate under 1, zero and NaN included, is replaced by 1 to keep the division defined.
  const double rate = sampleRate >= 1 ? sampleRate : 1.0;
  return QString::asprintf("PDC: %lld smp (%.1fms)", static_cast<long long>(latencySamples),
                           double(latencySamples) / rate * 1000.0);
}

// The limit is the same as in latencyText(), so the orange colour goes with the PDC text and the
// grey with "0 Latency".
QColor LiveVST3LatencyLabel::textColour() const { return latency_ >= 1 ? srgb(1.0, 0.584, 0.0) : grey(0.52); }

void LiveVST3LatencyLabel::setSampleRate(double sampleRate) {
  // No comparison is needed here: refresh() repaints only if the new rate changes the text, which
  // it does not at zero latency.
  sampleRate_ = sampleRate;
  refresh();
}

void LiveVST3LatencyLabel::refresh() {
  std::int64_t latency = 0;
  if (const DeviceTelemetryDTO* telemetry = deviceTelemetry(store_, deviceId_)) {
    const auto found = telemetry->vst3Latencies.find(nodeId_);
    if (found != telemetry->vst3Latencies.end()) latency = found->second;
  }
  const QString text = latencyText(latency, sampleRate_);
  // Stored even when the text stays the same. Comparing the text alone is enough for repainting,
  // because the colour cannot change without it.
  latency_ = latency;
  if (text == text_) return;
  text_ = text;
  update();
}

QSize LiveVST3LatencyLabel::sizeHint() const {
  const QFontMetricsF fm(latencyFont());
  // Measured on a fixed sample text, so the layout does not shift as the latency changes. Longer
  // values are shortened when painted if the room is too small.
  return {int(std::ceil(fm.horizontalAdvance(QStringLiteral("PDC: 9999 smp (99.9ms)")))), int(std::ceil(fm.height()))};
}

QSize LiveVST3LatencyLabel::minimumSizeHint() const {
  const QFontMetricsF fm(latencyFont());
  // The label can shrink until just the zero text fits; a PDC text then loses its end.
  return {int(std::ceil(fm.horizontalAdvance(QStringLiteral("0 Latency")))), sizeHint().height()};
}

void LiveVST3LatencyLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QFont font = latencyFont();
  p.setFont(font);
  p.setPen(textColour());
  p.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(font).elidedText(text_, Qt::ElideRight, width()));
}

}  // namespace tandrel
