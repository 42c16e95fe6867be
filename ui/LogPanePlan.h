// The rules a log pane applies to each entry it is handed, kept apart from
// the widget: the pane is emptied before an entry once it holds more than
// MaxBlocks text blocks, and entries of the two traffic colours alternate
// blue and black, counted from the last time it was emptied. Walking a batch
// through them tells the pane's state after the batch before any entry is
// inserted, so entries an emptying would wipe before the next paint need not
// be inserted at all.
#pragma once

#include <QStringView>
#include <QtGlobal>

// What the rules need to know of a pane.
struct TLogPaneState {
    int blocks = 1;    // text blocks in the document (an empty one has one)
    bool empty = true; // the document holds no text
    int entries = 0;   // entries shown since the pane was last emptied
};

class TLogPanePlan {
public:
    // The pane is emptied before an entry when it holds more blocks than this.
    static constexpr int MaxBlocks = 1000;

    // What happens to one entry.
    struct Step {
        bool clearsFirst = false; // the pane is emptied before the entry
        quint32 shown = 0;        // the colour the entry is painted in
    };

    explicit TLogPanePlan(TLogPaneState state) : state_(state) {}

    // Takes the next entry, `blocks` text blocks long (LineBlocks), in
    // `colour` (blue-green-red).
    Step Add(int blocks, quint32 colour);

    // The pane's state once every entry added so far is in.
    TLogPaneState State() const { return state_; }

    // The text blocks a line adds to a document: one, and one more wherever
    // a text cursor starts a new block: a line feed, a carriage return (with
    // a line feed after it, both together), a paragraph separator, and the
    // frame marks U+FDD0 and U+FDD1.
    static int LineBlocks(QStringView line);

private:
    TLogPaneState state_;
};
