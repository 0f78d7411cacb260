// BlockMapView: a table file's blocks drawn as a grid of cells, one per
// block (or per run of blocks on a big table), coloured by role and state,
// with a legend; the block under the pointer is named below the grid.
#pragma once

#include <QWidget>
#include <vector>

#include "ravlin/block_map.h"

class QLabel;

namespace mendwell {

class BlockMapView : public QWidget {
 public:
  explicit BlockMapView(QWidget* parent = nullptr);

  void SetMap(ravlin::BlockMap map);
  const ravlin::BlockMap& Map() const { return map_; }
  const std::vector<ravlin::BlockRun>& Cells() const { return cells_; }
  // The cell at a point of this widget, or -1.
  int CellAt(QPoint p) const;
  // The rectangle of a cell in this widget's coordinates.
  QRect CellRect(int cell) const;
  // What the pointer names: "block 12: data", "blocks 40 to 79: ...".
  QString Describe(int cell) const;
  QString Hovered() const { return hovered_; }
  // A label that names the block under the pointer as it moves.
  void SetPointerLabel(QLabel* label) { pointerLabel_ = label; }

  // At most this many cells: a bigger table's cells are runs of blocks.
  static constexpr std::size_t kMaxCells = 4096;
  // A cell's side in pixels, larger while the map is small, and cells per
  // row: a row is under 600 pixels either way.
  int CellSide() const { return cells_.size() <= 1024 ? 12 : 8; }
  int Columns() const { return cells_.size() <= 1024 ? 48 : 64; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  QSize sizeHint() const override;

 private:
  int GridHeight() const;
  ravlin::BlockMap map_;
  std::vector<ravlin::BlockRun> cells_;
  QString hovered_;
  QLabel* pointerLabel_ = nullptr;
};

}  // namespace mendwell
