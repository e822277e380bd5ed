#pragma once
// The SAM header of a CRAM file as a model: the text, every line broken into
// its tags and grouped by line type, and the three tables the codec looks up
// by name: reference sequences (@SQ, whose order gives the reference ids),
// read groups (@RG) and programs (@PG, linked into chains by PP).
//
// Plain record and functions: failures give -1 or null (parse errors also
// print one line on standard error), never an exception. A model has no
// lock; one thread at a time edits it. Lines, tags and table entries only
// grow; tag texts, table names and lines stay where they are for the model's
// lifetime, table entries move when their table grows.
#include <cstdarg>
#include <cstdint>

#include "readdata/cram/container/pools.h"

struct hdr_tag {
    hdr_tag* next;  // next tag of the same line, null at the end
    char* str;      // "KY:value" in the string pool; a @CO line's whole comment
    int32_t len;
};

struct hdr_line {
    hdr_line* next;  // lines of one type form a circular list in the order added
    hdr_line* prev;
    hdr_tag* tag;   // first tag, null for none
    int32_t order;  // 0-based position within its type
};

struct hdr_sq {
    char* name;   // from SN, null when absent
    int32_t len;  // LN, 0 when absent
    hdr_line* line;
    hdr_tag* tag;
};

struct hdr_rg {
    char* name;  // from ID, null when absent
    hdr_line* line;
    hdr_tag* tag;
    int32_t name_len;
    int32_t id;  // index in the table
};

struct hdr_pg {
    char* name;  // from ID, null when absent
    hdr_line* line;
    hdr_tag* tag;
    int32_t name_len;
    int32_t id;       // index in the table
    int32_t prev_id;  // the program its PP names, -1 for none
};

struct name_map;  // name -> table index; a repeated name maps to the later entry
struct type_map;  // line type -> first line, in order of first appearance

struct hdr_model {
    text_buf text;  // as given plus later additions; in step with the lines after hdr_model_rebuild
    type_map* types;
    str_pool* strings;  // every tag text
    elem_pool* line_pool;
    elem_pool* tag_pool;

    int32_t nref;
    hdr_sq* ref;
    name_map* ref_names;
    int32_t ref_cap;

    int32_t nrg;
    hdr_rg* rg;
    name_map* rg_names;
    int32_t rg_cap;

    int32_t npg;
    int32_t npg_end;        // programs no other program names in its PP
    int32_t npg_end_alloc;  // capacity of pg_end
    hdr_pg* pg;
    name_map* pg_names;
    int32_t* pg_end;
    int32_t pg_cap;

    char id_buf[1024];  // candidates of hdr_model_unique_pg_id
    int32_t id_count;   // starts at 1
    int32_t ref_count;  // owners; the last release frees the model
};

// Line type code of a two-character type: first << 8 | second.
inline uint16_t hdr_type_code(const char* type) { return uint16_t(uint16_t(uint8_t(type[0])) << 8 | uint8_t(type[1])); }

hdr_model* hdr_model_new();
// A model of the text (length 0: NUL-terminated; a null text: empty), its
// PP links resolved; null on a parse error.
hdr_model* hdr_model_from_text(const char* text, int64_t length);
// A model of the rebuilt text of `model`.
hdr_model* hdr_model_dup(hdr_model* model);
// Appends header text and parses it; 0, or -1 after an error ("%s at line
// %d: \"%.*s\"\n" on standard error, the lines before it kept). NULs that
// end the text are padding and dropped; a NUL with text after it is an
// error.
int hdr_model_add_text(hdr_model* model, const char* text, int64_t length);
// Adds a line of the type with the key, value pairs ended by a null key;
// its number within the type, or -1.
int hdr_model_add_line(hdr_model* model, const char* type, ...);
// As hdr_model_add_line: the pairs given directly first, then those of
// `args` (also ended by a null key).
int hdr_model_vadd_line(hdr_model* model, const char* type, va_list args, ...);
// The first line of the type (key null), or the line with key:value (by the
// tables for SQ/SN, RG/ID and PG/ID); null when none.
hdr_line* hdr_model_find_line(hdr_model* model, const char* type, const char* key, const char* value);
// "@TY\tKY:value..." of that line, malloc'ed, or null.
char* hdr_model_line_text(hdr_model* model, const char* type, const char* key, const char* value);
// The line's first tag with the key; *prev gets the tag before it, or the
// line's last tag when there is none.
hdr_tag* hdr_model_find_tag(hdr_model* model, hdr_line* line, const char* key, hdr_tag** prev);
// Sets (or appends) key, value pairs ended by a null key on the line. The
// tables are not touched and the text is stale until hdr_model_rebuild.
int hdr_model_update_tags(hdr_model* model, hdr_line* line, ...);
// Regenerates the text from the lines: the first @HD line, then every other
// type's lines, types in order of first appearance.
int hdr_model_rebuild(hdr_model* model);
int64_t hdr_model_text_len(const hdr_model* model);
const char* hdr_model_text(const hdr_model* model);
int hdr_model_sq_index(const hdr_model* model, const char* name);
hdr_rg* hdr_model_find_rg(hdr_model* model, const char* name);
// Resolves every program's first PP (forward references too); -1 when some
// PP names no program.
int hdr_model_link_pg(hdr_model* model);
// The name, or the first "name.N" no program has; valid until the next call.
const char* hdr_model_unique_pg_id(hdr_model* model, const char* name);
// Adds one @PG line after each chain end (or one line without ends), each
// with ID, PN, PP and the caller's key, value pairs ended by a null key.
int hdr_model_add_pg(hdr_model* model, const char* name, ...);
void hdr_model_retain(hdr_model* model);
void hdr_model_release(hdr_model* model);
// Debug print of the model on standard output.
void hdr_model_dump(hdr_model* model);
