/*
 * Draws a table's block map as a grid of coloured cells, with a legend under it giving each
 * state's colour and count. SetMap stores the map and reduces it to at most kMaxCells runs through
 * CellsOf. Cell side and columns depend only on the number of runs, so the whole layout changes
 * only through SetMap. CellRect and CellAt are inverses over that fixed grid. Pointer moves go
 * through CellAt and Describe to set the tooltip and the optional pointer label.
 */
#include "app/block_map_view.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace mendwell {
namespace {

constexpr int kMargin = 4;
// The height of the scale line and of each legend row.
constexpr int kLegendRow = 16;

QColor Colour(ravlin::BlockState s) { return QColor::fromRgb(ravlin::BlockStateColour(s)); }

}  // namespace

BlockMapView::BlockMapView(QWidget* parent) : QWidget(parent) {
  setObjectName("BlockMapView");
  setMouseTracking(true);
}

void BlockMapView::SetMap(ravlin::BlockMap map) {
  map_ = std::move(map);
  // cells_ must be set before sizeHint, because CellSide, Columns and GridHeight all read its
  // size.
  cells_ = ravlin::CellsOf(map_, kMaxCells);
  hovered_.clear();
  setMinimumSize(sizeHint());
  updateGeometry();
  update();
}

int BlockMapView::GridHeight() const {
  // Rounds up, so a partly filled last row still counts: 100 cells in 48 columns give (100 + 47) /
  // 48 = 3 rows, which is 36 pixels at side 12.
  const int rows = static_cast<int>((cells_.size() + Columns() - 1) / Columns());
  return rows * CellSide();
}

QSize BlockMapView::sizeHint() const {
  const int legend = static_cast<int>(ravlin::kBlockStateCount) * kLegendRow;
  // Width for 48 columns is 8 + 48 * 12 = 584. Height is the margins, the grid, an 8-pixel gap,
  // the scale line and one row per state.
  return {2 * kMargin + Columns() * CellSide(), 2 * kMargin + GridHeight() + 8 + kLegendRow + legend};
}

QRect BlockMapView::CellRect(int cell) const {
  return {kMargin + (cell % Columns()) * CellSide(), kMargin + (cell / Columns()) * CellSide(), CellSide(), CellSide()};
}

int BlockMapView::CellAt(QPoint p) const {
  const int x = p.x() - kMargin, y = p.y() - kMargin;
  // Only the right edge is checked here; a point below the last row is caught by the cell-count
  // test.
  if (x < 0 || y < 0 || x >= Columns() * CellSide()) return -1;
  const int cell = (y / CellSide()) * Columns() + x / CellSide();
  return cell < static_cast<int>(cells_.size()) ? cell : -1;
}

QString BlockMapView::Describe(int cell) const {
  if (cell < 0 || cell >= static_cast<int>(cells_.size())) return {};
  const ravlin::BlockRun& r = cells_[static_cast<std::size_t>(cell)];
  const QString what = QString::fromUtf8(ravlin::BlockStateName(r.state));
  // Ranges are inclusive: first 40 and count 40 give "blocks 40 to 79".
  if (r.count == 1) return QString("block %1: %2").arg(r.first).arg(what);
  return QString("blocks %1 to %2: %3 (the most serious state among them)").arg(r.first).arg(r.first + r.count - 1).arg(what);
}

void BlockMapView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    // Shrinking by one pixel leaves a white line between neighbouring cells.
    const QRect r = CellRect(static_cast<int>(i)).adjusted(0, 0, -1, -1);
    p.fillRect(r, Colour(cells_[i].state));
  }
  // The legend: each state's colour, its name, and how many blocks have it.
  std::array<std::uint64_t, ravlin::kBlockStateCount> counts{};
  // Counted over every block of the map, not over the cells, so the counts stay exact when cells
  // are runs.
  for (ravlin::BlockState s : map_.states) ++counts[static_cast<std::size_t>(s)];
  int y = kMargin + GridHeight() + 8;
  p.setPen(Qt::black);
  // Fewer cells than blocks means cells are runs; the first run's count is shown as the blocks per
  // cell.
  const QString scale = cells_.size() < map_.states.size()
                            ? QString("%1 blocks of %2 bytes; one cell per %3 blocks")
                                  .arg(map_.blocks)
                                  .arg(map_.blockSize)
                                  .arg(cells_.empty() ? 0 : cells_.front().count)
                            : QString("%1 blocks of %2 bytes; one cell per block").arg(map_.blocks).arg(map_.blockSize);
  p.drawText(QRect(kMargin, y, width() - 2 * kMargin, kLegendRow), Qt::AlignLeft | Qt::AlignVCenter, scale);
  y += kLegendRow;
  for (std::size_t s = 0; s < ravlin::kBlockStateCount; ++s) {
    const auto state = static_cast<ravlin::BlockState>(s);
    p.fillRect(QRect(kMargin, y + 3, 10, 10), Colour(state));
    p.drawText(QRect(kMargin + 16, y, width() - 2 * kMargin - 16, kLegendRow), Qt::AlignLeft | Qt::AlignVCenter,
               QString("%1: %2").arg(QString::fromUtf8(ravlin::BlockStateName(state))).arg(counts[s]));
    y += kLegendRow;
  }
}

void BlockMapView::mouseMoveEvent(QMouseEvent* event) {
  const int cell = CellAt(event->position().toPoint());
  hovered_ = Describe(cell);
  setToolTip(hovered_);
  // An empty description, meaning the pointer is off the cells, puts the prompt back in the label.
  if (pointerLabel_) pointerLabel_->setText(hovered_.isEmpty() ? QString("Point at a cell to name its block.") : hovered_);
  if (!hovered_.isEmpty()) QToolTip::showText(event->globalPosition().toPoint(), hovered_, this);
  QWidget::mouseMoveEvent(event);
}

void BlockMapView::leaveEvent(QEvent* event) {
  // Only what Hovered returns is cleared here.
  hovered_.clear();
  QWidget::leaveEvent(event);
}

}  // namespace mendwell
