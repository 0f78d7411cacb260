/*
 * Draws a block map as a grid that reflows to the width it is given. PaintBlockCell paints each
 * state with its own colour and mark, and the legend uses it for its swatches so grid and legend
 * look alike. SetMap reduces the map to at most kMaxCells runs. heightForWidth and resizeEvent
 * then keep the minimum height in step with the column count, so a surrounding scroll area knows
 * how far to scroll. Pointer moves go through CellAt and Describe, which adds the SetFindings text
 * for single-block cells, and ShowPointer passes the result to the label. BlockMapLegend builds
 * one swatch and label per state once; Show then fills in the scale and the counts.
 */
#include "app/details/block_map_view.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

namespace mendwell {
namespace {

constexpr int kMargin = 4;
// Shown in the pointer label whenever no block is named.
const char* const kPointAt = "Point at a cell to name its block.";

QColor Colour(ravlin::BlockState s) { return QColor::fromRgb(ravlin::BlockStateColour(s)); }

}  // namespace

// Saves and restores the painter, so the caller's pen and hints survive.
void PaintBlockCell(QPainter& p, const QRect& r, ravlin::BlockState state) {
  using ravlin::BlockState;
  const QColor colour = Colour(state);
  // The mark's width is a sixth of the cell: 2 pixels at side 12, 1 pixel at side 8 (never below
  // 1).
  const QPen mark(Qt::white, std::max(1, r.width() / 6));
  p.save();
  // With antialiasing off, lines and patterns stay on whole pixels, so small cells stay crisp.
  p.setRenderHint(QPainter::Antialiasing, false);
  switch (state) {
    case BlockState::kFree:
      // Hollow: only an outline of the state's colour.
      p.fillRect(r, Qt::white);
      p.setPen(QPen(colour.darker(130), 1));
      p.drawRect(r.adjusted(0, 0, -1, -1));
      break;
    case BlockState::kIndex:
      p.fillRect(r, colour);
      // A diagonal white hatch over the colour.
      p.fillRect(r, QBrush(Qt::white, Qt::BDiagPattern));
      break;
    case BlockState::kHeader:
      p.fillRect(r, colour);
      p.setPen(mark);
      p.drawLine(r.left() + 1, r.center().y(), r.right() - 1, r.center().y());
      break;
    case BlockState::kUnreached:
      p.fillRect(r, colour);
      p.fillRect(r, QBrush(Qt::white, Qt::Dense6Pattern));
      break;
    case BlockState::kDamaged:
      p.fillRect(r, colour);
      p.setPen(mark);
      // Two diagonals, inset by one pixel, draw a cross.
      p.drawLine(r.topLeft() + QPoint(1, 1), r.bottomRight() - QPoint(1, 1));
      p.drawLine(r.topRight() + QPoint(-1, 1), r.bottomLeft() + QPoint(1, -1));
      break;
    case BlockState::kUnreadable:
      p.fillRect(r, colour);
      // A 3-by-3 white dot centred in the cell.
      p.fillRect(QRect(r.center() - QPoint(1, 1), QSize(3, 3)), Qt::white);
      break;
    // States without a mark of their own get plain colour.
    default:
      p.fillRect(r, colour);
  }
  p.restore();
}

BlockMapView::BlockMapView(QWidget* parent) : QWidget(parent) {
  setObjectName("BlockMapView");
  setMouseTracking(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Lets layouts ask heightForWidth, so the grid's height follows its width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void BlockMapView::SetMap(ravlin::BlockMap map) {
  map_ = std::move(map);
  cells_ = ravlin::CellsOf(map_, kMaxCells);
  hovered_.clear();
  // A new map names no block, so the label goes back to the prompt.
  ShowPointer({});
  // Computed after cells_ changes, since CellSide and the row count depend on it.
  setMinimumHeight(heightForWidth(width()));
  updateGeometry();
  update();
}

// Never fewer than 8 columns: a width of 100 at side 12 gives (100 - 8) / 12 = 7, which is raised
// to 8.
int BlockMapView::ColumnsFor(int width) const { return std::max(8, (width - 2 * kMargin) / CellSide()); }

int BlockMapView::Columns() const { return ColumnsFor(width()); }

int BlockMapView::heightForWidth(int width) const {
  const int columns = ColumnsFor(width);
  // Rows are rounded up, so a partly filled last row is counted.
  const int rows = static_cast<int>((cells_.size() + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns));
  return 2 * kMargin + rows * CellSide();
}

QSize BlockMapView::sizeHint() const {
  // Asks for room for 48 columns: 8 + 48 * 12 = 584 pixels.
  const int width = 2 * kMargin + 48 * CellSide();
  return {width, heightForWidth(width)};
}

void BlockMapView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Rows follow the width: the scroll area around the grid then knows its height.
  const int needed = heightForWidth(width());
  // Set only when it differs, so a resize at the same row count changes nothing.
  if (minimumHeight() != needed) setMinimumHeight(needed);
}

QRect BlockMapView::CellRect(int cell) const {
  const int columns = Columns();
  return {kMargin + (cell % columns) * CellSide(), kMargin + (cell / columns) * CellSide(), CellSide(), CellSide()};
}

int BlockMapView::CellAt(QPoint p) const {
  const int columns = Columns();
  const int x = p.x() - kMargin, y = p.y() - kMargin;
  // Points past the right edge of the last column miss; points below the last cell fail the count
  // test below.
  if (x < 0 || y < 0 || x >= columns * CellSide()) return -1;
  const int cell = (y / CellSide()) * columns + x / CellSide();
  return cell < static_cast<int>(cells_.size()) ? cell : -1;
}

QString BlockMapView::Describe(int cell) const {
  if (cell < 0 || cell >= static_cast<int>(cells_.size())) return {};
  const ravlin::BlockRun& r = cells_[static_cast<std::size_t>(cell)];
  const QString what = QString::fromUtf8(ravlin::BlockStateName(r.state));
  if (r.count == 1) {
    // Findings are looked up only for single-block cells; a run's description stays general.
    const auto said = findings_.find(r.first);
    return QString("block %1: %2").arg(r.first).arg(what) + (said == findings_.end() ? QString() : ": " + said->second);
  }
  // The range is inclusive: a run starting at 40 with a count of 40 covers 40 to 79.
  return QString("blocks %1 to %2: %3 (the most serious state among them)").arg(r.first).arg(r.first + r.count - 1).arg(what);
}

void BlockMapView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    // The one-pixel shrink leaves white gaps between cells.
    const QRect r = CellRect(static_cast<int>(i)).adjusted(0, 0, -1, -1);
    // Only cells touching the region being repainted are drawn.
    if (r.intersects(event->rect())) PaintBlockCell(p, r, cells_[i].state);
  }
}

void BlockMapView::SetPointerLabel(QLabel* label) {
  pointerLabel_ = label;
  // The new label at once shows the current block, or the prompt.
  ShowPointer(hovered_);
}

void BlockMapView::ShowPointer(const QString& text) {
  if (pointerLabel_) pointerLabel_->setText(text.isEmpty() ? QString(kPointAt) : text);
}

void BlockMapView::mouseMoveEvent(QMouseEvent* event) {
  const int cell = CellAt(event->position().toPoint());
  hovered_ = Describe(cell);
  setToolTip(hovered_);
  ShowPointer(hovered_);
  if (!hovered_.isEmpty()) QToolTip::showText(event->globalPosition().toPoint(), hovered_, this);
  QWidget::mouseMoveEvent(event);
}

void BlockMapView::leaveEvent(QEvent* event) {
  // Only what Hovered returns is cleared here.
  hovered_.clear();
  QWidget::leaveEvent(event);
}

BlockMapLegend::BlockMapLegend(QWidget* parent) : QWidget(parent) {
  setObjectName("BlockMapLegend");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scale_ = new QLabel(this);
  scale_->setObjectName("MapScale");
  scale_->setWordWrap(true);
  layout->addWidget(scale_);
  auto* grid = new QGridLayout;
  layout->addLayout(grid);
  // Four states per grid row, each taking two columns (swatch, then text): state 5 goes in row 1,
  // columns 2 and 3.
  constexpr int kPerRow = 4;
  for (std::size_t s = 0; s < ravlin::kBlockStateCount; ++s) {
    const auto state = static_cast<ravlin::BlockState>(s);
    QPixmap swatch(12, 12);
    swatch.fill(Qt::white);
    {
      QPainter p(&swatch);
      PaintBlockCell(p, QRect(0, 0, 12, 12), state);
    }
    auto* mark = new QLabel(this);
    mark->setPixmap(swatch);
    auto* text = new QLabel(this);
    const int row = static_cast<int>(s) / kPerRow, column = 2 * (static_cast<int>(s) % kPerRow);
    grid->addWidget(mark, row, column);
    grid->addWidget(text, row, column + 1);
    // The text label's position in entries_ equals the state's value, which Show relies on.
    entries_.push_back(text);
  }
  // Stretching the last text column keeps the entries packed to the left.
  grid->setColumnStretch(2 * kPerRow - 1, 1);
}

void BlockMapLegend::Show(const BlockMapView& view) {
  const ravlin::BlockMap& map = view.Map();
  std::array<std::uint64_t, ravlin::kBlockStateCount> counts{};
  // A state value past the last counter is added to the last counter.
  for (ravlin::BlockState s : map.states) ++counts[std::min<std::size_t>(static_cast<std::size_t>(s), counts.size() - 1)];
  const std::vector<ravlin::BlockRun>& cells = view.Cells();
  // When there are fewer cells than blocks, each cell is a run, and the first run's length is
  // given as the blocks per cell.
  scale_->setText(cells.size() < map.states.size()
                      ? QString("%1 blocks of %2 bytes; one cell per %3 blocks")
                            .arg(map.blocks)
                            .arg(map.blockSize)
                            .arg(cells.empty() ? 0 : cells.front().count)
                      : QString("%1 blocks of %2 bytes; one cell per block").arg(map.blocks).arg(map.blockSize));
  // Counts cover every block of the map, not just the cells shown.
  for (std::size_t s = 0; s < entries_.size(); ++s)
    entries_[s]->setText(
        QString("%1: %2").arg(QString::fromUtf8(ravlin::BlockStateName(static_cast<ravlin::BlockState>(s)))).arg(counts[s]));
}

}  // namespace mendwell
