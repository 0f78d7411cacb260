// BlockMapView: a table file's blocks drawn as a grid of cells, one per
// block (or per run of blocks on a big table), each state with its own
// colour and mark; the grid reflows to the width it is given. The block
// under the pointer is named below the grid, in the words of the run's
// findings where they say something of it. BlockMapLegend: the states,
// their marks and counts, shown apart from the grid so it stays in view
// however far the grid scrolls.
#pragma once

#include <QWidget>
#include <map>
#include <vector>

#include "ravlin/block_map.h"

class QLabel;

namespace mendwell {

// Paints a state's cell: its colour and its mark.
void PaintBlockCell(QPainter& painter, const QRect& cell, ravlin::BlockState state);

class BlockMapView : public QWidget {
 public:
  explicit BlockMapView(QWidget* parent = nullptr);

  void SetMap(ravlin::BlockMap map);
  // What the run's findings say of a block, by block number.
  void SetFindings(std::map<std::uint64_t, QString> findings) { findings_ = std::move(findings); }
  const ravlin::BlockMap& Map() const { return map_; }
  const std::vector<ravlin::BlockRun>& Cells() const { return cells_; }
  // The cell at a point of this widget, or -1.
  int CellAt(QPoint p) const;
  // The rectangle of a cell in this widget's coordinates.
  QRect CellRect(int cell) const;
  // What the pointer names: "block 12: data", "blocks 40 to 79: ...",
  // "block 7: damaged: <what the findings say of it>".
  QString Describe(int cell) const;
  QString Hovered() const { return hovered_; }
  // A label that names the block under the pointer as it moves, and asks
  // for the pointer while none is named (a new map names none).
  void SetPointerLabel(QLabel* label);

  // At most this many cells: a bigger table's cells are runs of blocks.
  static constexpr std::size_t kMaxCells = 4096;
  // A cell's side in pixels, larger while the map is small.
  int CellSide() const { return cells_.size() <= 1024 ? 12 : 8; }
  // Cells per row: as many as the width holds.
  int Columns() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  QSize sizeHint() const override;

 private:
  int ColumnsFor(int width) const;
  void ShowPointer(const QString& text);
  ravlin::BlockMap map_;
  std::vector<ravlin::BlockRun> cells_;
  std::map<std::uint64_t, QString> findings_;
  QString hovered_;
  QLabel* pointerLabel_ = nullptr;
};

class BlockMapLegend : public QWidget {
 public:
  explicit BlockMapLegend(QWidget* parent = nullptr);
  // The scale and each state's count, for `view`'s map.
  void Show(const BlockMapView& view);

 private:
  QLabel* scale_;
  std::vector<QLabel*> entries_;
};

}  // namespace mendwell
