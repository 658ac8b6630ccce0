// The semantic relation store: claims read from documents, the relations between them and every
// document's state (current, superseded, conflicted), with its settings and the tests queries
// use. Its files live in src/semantic_relations/.
#pragma once

#include "semantic_relations/records.hpp"
#include "semantic_relations/settings.hpp"
#include "semantic_relations/store.hpp"
#include "semantic_relations/text.hpp"
