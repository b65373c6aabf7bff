// The window's choices and search options as the last job started with them, kept beside the
// key in db/license.db, so that the next start of the program offers them again.
#pragma once

#include "core/flickr/search_options.h"

#include <string>
#include <vector>

// Everything a job remembers of what the user chose, apart from the two typed fields.
struct remembered_choices {
    licence_choice licences = licence_choice::any;
    image_size size = image_size::px500;
    search_options options {};
    bool operator==(const remembered_choices&) const = default;
};

// One row of the table: a choice's name and its value, both as stored.
struct stored_choice {
    std::string name;
    std::string value;
    bool operator==(const stored_choice&) const = default;
};

// The choices read back, and the rows whose value this version doesn't know, each of which left
// its choice at the default.
struct read_choices {
    remembered_choices choices;
    std::vector<stored_choice> dropped;
};

// Reads the rows back; a name it doesn't know (a newer version's choice) is passed over.
read_choices read_stored_choices(const std::vector<stored_choice>& rows);

// Replaces each choice's row in one transaction, leaving the rows of choices it doesn't know.
void save_remembered_choices(const remembered_choices& choices);
// The defaults when no file or table is there; raises when the file can't be read.
read_choices load_remembered_choices();
