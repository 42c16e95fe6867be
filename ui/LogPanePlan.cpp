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
    const char16_t *p = line.utf16();
    const char16_t *const end = p + line.size();
    for (; p != end; ++p) {
        const char16_t u = *p;
        // Nearly every character lies between the two kinds of break: one
        // comparison pair each (a pane takes a line per frame, hundreds a
        // second).
        if (u > u'\r' && u < QChar::ParagraphSeparator)
            continue;
        if (u == u'\r') {
            if (p + 1 != end && p[1] == u'\n')
                ++p;
            ++blocks;
        } else if (u == u'\n' || u == QChar::ParagraphSeparator || u == 0xFDD0 || u == 0xFDD1) {
            ++blocks;
        }
    }
    return blocks;
}
