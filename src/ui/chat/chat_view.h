// A conversation as rich text, shared by the conversation windows: messages with their
// headers, bodies and pictures, file-offer links, task lines updated in place, and the
// message list that maps a place in the view back to the content shown there.
//
// Ranges are kept by cursors that move with edits, never by stored offsets.
#pragma once

#include <QImage>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shell/chat/chat_content.h"

namespace ui {

QColor colour_of(int32_t colorref);
int32_t colorref_of(const QColor& c);
// Face "宋体" (an installed CJK face when it is missing), height in twips, colour, no effects.
QTextCharFormat chat_format(int32_t twips, int32_t colorref);
// GBK text as the document holds it: "\r\n" and lone breaks become paragraph breaks.
QString view_text(std::string_view gbk);

class ConversationDocument {
  public:
    explicit ConversationDocument(QTextDocument* doc);

    QTextDocument* document() const { return doc_; }
    // Characters in the view (without the document's closing paragraph mark).
    int length() const;
    // Appends GBK text in format f at the end; the position where it began.
    int append(std::string_view gbk, const QTextCharFormat& f);
    // Appends a link in format f; href is what a click reports.
    int append_link(std::string_view gbk, QTextCharFormat f, const QString& href);

    // A text message (format 2 kinds 1 and 3): header in 225 twips of header_colour, the body
    // in the sender's size and colour, the pictures scaled into 92 × 92 at their places. The
    // full-size pictures are kept. A message-list entry is added.
    void add_text_message(const std::string& header, int32_t header_colour,
                          const shell::ChatContent& c, const std::string& content);
    // A message-list entry for [start, current length).
    void add_entry(int start, std::string content);
    // The entry whose range holds [a, b) strictly inside; null when none does.
    const std::string* entry_content(int a, int b) const;

    // The range [a, b) of the link with this href; a == b when there is none.
    std::pair<int, int> link_range(const QString& href) const;
    // The link as a selection that moves with the text; null when there is none.
    QTextCursor link_cursor(const QString& href) const;
    // The range becomes plain text, by default in 324 twips black.
    void remove_link(int a, int b);
    void remove_link(int a, int b, const QTextCharFormat& plain);
    void remove_link(const QTextCursor& range);

    // Task lines: appended in grey, replaced in place by their id.
    int64_t add_task_line(const std::string& line);
    void replace_task_line(int64_t id, const std::string& line);
    // The line's last text, with links after it (text, href): it changes no more.
    void finish_task_line(int64_t id, const std::string& line,
                          const std::vector<std::pair<QString, QString>>& links = {});
    // The line's text as the view shows it now (tests).
    QString task_line_text(int64_t id) const;

    const std::vector<QImage>& full_pictures() const { return pictures_; }
    // The index in full_pictures of the picture just before or after a caret position; -1
    // when neither is a received picture.
    int picture_at(int position) const;

  private:
    struct Entry {
        QTextCursor start;  // at the entry's first character
        QTextCursor last;   // at its last character, so that appends after it do not move it
        std::string content;
    };
    QTextCursor at(int position) const;

    QTextDocument* doc_;
    std::vector<Entry> entries_;
    std::map<int64_t, QTextCursor> lines_;  // a selection over the line without its last break
    int64_t next_line_ = 1;
    std::vector<QImage> pictures_;
    int picture_names_ = 0;
};

// What the input holds, ready to send: GBK text without the pictures ("\r\n" line breaks),
// and the pictures with their character positions in the text as typed (at most 100).
struct TypedMessage {
    std::string text;
    std::vector<shell::ChatPicture> pictures;
    bool unrepresentable = false;  // characters GBK cannot hold became "?"
    bool empty() const { return text.empty() && pictures.empty(); }
};
TypedMessage typed_message(const QTextDocument& input);
// Scales the pictures down, keeping their aspect, until the message's content is at most
// limit bytes and no side passes what a receiver shows; false when even the smallest
// pictures do not fit.
bool fit_pictures(TypedMessage& m, size_t limit);
// A picture in the travelling form (32 bits, B G R A, rows top to bottom) and back.
shell::ChatPicture travelling_picture(const QImage& image, int32_t position);
QImage image_of(const shell::ChatPicture& p);

}  // namespace ui
