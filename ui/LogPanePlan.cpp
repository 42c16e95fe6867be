#include "LogPanePlan.h"

#include "PublicU.h"

TLogPanePlan::Step TLogPanePlan::Add(int blocks, quint32 colour) {
    Step step;
    if (state_.blocks > MaxBlocks) {
        step.clearsFirst = true;
        state_ = TLogPaneState{};
    }
    if (state_.empty)
        state_.entries = 0;
    // Blue and black alternate per entry: most entries are two lines (a
    // description and its frame), so alternating by line count would paint
    // every entry blue. A red entry counts, so the next one takes the other
    // colour all the same.
    step.shown = colour;
    if (colour == clYellow || colour == clWhite)
        step.shown = (state_.entries % 2 == 1) ? 0x000000 : clBlue;
    ++state_.entries;
    // The first entry fills the empty document's one block.
    state_.blocks = state_.empty ? blocks : state_.blocks + blocks;
    state_.empty = false;
    return step;
}

int TLogPanePlan::LineBlocks(QStringView line) {
    int blocks = 1;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char16_t u = line[i].unicode();
        if (u == u'\r') {
            if (i + 1 < line.size() && line[i + 1] == u'\n')
                ++i;
            ++blocks;
        } else if (u == u'\n' || u == QChar::ParagraphSeparator || u == 0xFDD0 || u == 0xFDD1) {
            ++blocks;
        }
    }
    return blocks;
}
