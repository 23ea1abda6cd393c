/* Lirn syntax tree: nodes, node lists and the arena that owns them all.
 *
 * The tree is a plain C-style structure. Every node, list array and string of
 * one parse lives in a LirnArena and is released when the arena is freed; the
 * interpreter only reads the tree, so several threads may read it at once.
 *
 * A node is a fixed-size record: a header (type, line, col) and a union `as`
 * with one member per node kind, e.g. `node->as.binary.left`. Unset pointers
 * are null, counts 0 and flags false (nodes are zero-filled when made). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/scope_shape.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Arena ---------------------------------------------------------------- */

/* One block of the chain. The handle of an arena is its first block record;
 * `current` (kept only in that first record) is the block serving requests. */
typedef struct LirnArena {
    char* memory;
    size_t size;
    size_t used;
    struct LirnArena* next;
    struct LirnArena* current;
} LirnArena;

LirnArena* lirn_arena_new(size_t size);
/* `len` bytes rounded up to a multiple of 8; not zeroed. Aborts when memory runs out. */
void* lirn_arena_alloc(LirnArena* arena, size_t len);
char* lirn_arena_strdup(LirnArena* arena, const char* s);
/* Copies `len` bytes, which may include NUL bytes, and adds a terminating NUL. */
char* lirn_arena_memdup(LirnArena* arena, const char* s, size_t len);
void lirn_arena_free(LirnArena* arena);

/* ---- Node kinds and operator codes ----------------------------------------- */

typedef enum LirnNodeType {
    NODE_PROGRAM = 0,
    NODE_IMPORT = 1,
    NODE_FLOW = 2,
    NODE_AGENT = 3,
    NODE_EMBEDDING = 4,
    NODE_GRAPH = 5,
    NODE_ROLE = 6,
    NODE_TASK = 14,
    NODE_BLOCK = 15,
    NODE_GRAPH_EDGE = 16,
    NODE_ASSIGN = 18,
    NODE_IF = 19,
    NODE_FOR = 20,
    NODE_WHILE = 21,
    NODE_MATCH = 22,
    NODE_MATCH_ARM = 23,
    NODE_TRY = 24,
    NODE_RAISE = 25,
    NODE_RETURN = 26,
    NODE_INTEROP = 27,
    NODE_EXPR_STMT = 28,
    NODE_BINARY = 29,
    NODE_UNARY = 30,
    NODE_ATTR = 31,
    NODE_METHOD_CALL = 32,
    NODE_CALL = 33,
    NODE_INDEX = 34,
    NODE_OPTIONAL = 35,
    NODE_IDENT = 36,
    NODE_NUMBER = 37,
    NODE_STRING = 38,
    NODE_BOOL = 39,
    NODE_NULL = 40,
    NODE_FSTRING = 41,
    NODE_TYPEOF = 42,
    NODE_INDEX_ASSIGN = 43,
    NODE_ATTR_ASSIGN = 44,
    NODE_LIST = 45,
    NODE_DICT = 46,
    NODE_DICT_PAIR = 47,
    NODE_TASK_GRAPH = 48,
    NODE_TASK_EDGE = 49,
    NODE_IO = 50,
    NODE_IO_CHANNEL = 51,
    NODE_RUN = 52,
    NODE_TASK_CALL = 53,
    NODE_PIPELINE = 54,
    NODE_STORAGE = 56,
    NODE_MAIN = 57,
    NODE_PARALLEL = 58,
    NODE_SPAWN = 59,
    NODE_FUNC = 60,
    NODE_LAMBDA = 61,
    NODE_MCP = 62
} LirnNodeType;

/* `op` of NODE_BINARY and NODE_UNARY. Comparisons equal their token kind minus 89. */
typedef enum LirnOp {
    OP_ADD = 0,
    OP_SUB = 1,
    OP_MUL = 2,
    OP_DIV = 3,
    OP_MOD = 4,
    OP_POW = 5,
    OP_EQ = 6,
    OP_NE = 7,
    OP_LT = 8,
    OP_GT = 9,
    OP_LE = 10,
    OP_GE = 11,
    OP_AND = 12,
    OP_OR = 13,
    OP_NEG = 14,
    OP_NOT = 15
} LirnOp;

/* `language` of NODE_INTEROP. */
enum { INTEROP_PYTHON = 0, INTEROP_SQL = 1, INTEROP_SHELL = 2, INTEROP_CPP = 3 };

/* Agent memory slots, in the order of LirnAgentNode.memory. */
enum {
    MEMORY_RUNTIME = 0,
    MEMORY_SESSION = 1,
    MEMORY_SEMANTIC = 2,
    MEMORY_PERSISTENT = 3,
    MEMORY_SHARED = 4,
    MEMORY_TEMPORARY = 5,
    MEMORY_SLOT_COUNT = 6
};

/* `on_fail` of agent validation. */
enum { ON_FAIL_RETRY = 0, ON_FAIL_FLAG = 1, ON_FAIL_SKIP = 2, ON_FAIL_RAISE = 3 };

/* `direction` and `transport` of NODE_IO_CHANNEL. */
enum { IO_RECEIVE = 0, IO_EMIT = 1 };
enum { IO_GRPC = 0, IO_SOCKET = 1, IO_ULTRASONIC = 2, IO_NEXT_TASK = 3 };

/* `format` of LirnOutputConfig (`level` uses the LirnLogLevel numbers 0..3). */
enum { OUTPUT_FORMAT_DEFAULT = 0, OUTPUT_FORMAT_MINIMAL = 1, OUTPUT_FORMAT_JSON = 2, OUTPUT_FORMAT_SILENT = 3 };

/* ---- Lists ------------------------------------------------------------------ */

typedef struct LirnNode LirnNode;

typedef struct LirnNodeList {
    LirnNode** items;
    int32_t count;
    int32_t capacity;
} LirnNodeList;

typedef struct LirnKV {
    const char* key;
    LirnNode* value;
} LirnKV;

typedef struct LirnKVList {
    LirnKV* items;
    int32_t count;
    int32_t capacity;
} LirnKVList;

/* ---- Payload records -------------------------------------------------------- */

/* A flow's `output { }` settings; lirn_output_config_defaults gives a new flow's values. */
typedef struct LirnOutputConfig {
    int32_t format;
    int32_t level;
    bool to_file;
    bool to_stdout;
    const char* file;
    bool metrics;
} LirnOutputConfig;

typedef struct LirnMemorySlot {
    int32_t type; /* the slot's own index once configured, else 0 */
    int32_t enabled;
    const char* backend;
} LirnMemorySlot;

typedef struct LirnValidation {
    double confidence;
    const char* format;
    int32_t max_retries;
    int32_t on_fail;
    int32_t has_confidence;
    int32_t has_format;
    int32_t has_max_retries;
    int32_t has_on_fail;
} LirnValidation;

/* One piece of an f-string, cut out once after parsing: literal text with its escapes
 * applied, or a hole (`text` null) whose expression is null when blank or unparseable. */
typedef struct LirnFStringPart {
    const char* text;
    size_t length;
    struct LirnNode* expr;
} LirnFStringPart;

typedef struct LirnLoc {
    int32_t line;
    int32_t col;
} LirnLoc;

/* How the evaluator runs a node: its kind, narrowed where the pass after parsing knows more
 * (EXEC_BINARY_SIMPLE: both operands are literals or plain names). EXEC_UNSET until that pass
 * has run: the evaluator then works the code out from the node as it meets it. */
typedef enum LirnExec {
    EXEC_UNSET = 0,
    EXEC_NONE, /* nothing to evaluate: null */
    EXEC_NAME,
    EXEC_NUMBER,
    EXEC_STRING,
    EXEC_BOOL,
    EXEC_NULL,
    EXEC_FSTRING,
    EXEC_LIST,
    EXEC_DICT,
    EXEC_TYPEOF,
    EXEC_UNARY,
    EXEC_BINARY,
    EXEC_BINARY_SIMPLE,
    EXEC_OPTIONAL,
    EXEC_CALL,
    EXEC_METHOD_CALL,
    EXEC_INDEX,
    EXEC_ATTR,
    EXEC_TASK_CALL,
    EXEC_PIPELINE,
    EXEC_FUNC,
    EXEC_RETURN,
    /* statements from here on */
    EXEC_ASSIGN,
    EXEC_INDEX_ASSIGN,
    EXEC_ATTR_ASSIGN,
    EXEC_IF,
    EXEC_WHILE,
    EXEC_FOR,
    EXEC_MATCH,
    EXEC_TRY,
    EXEC_RAISE,
    EXEC_EXPR_STMT,
    EXEC_INTEROP,
    EXEC_RUN,
    EXEC_PARALLEL,
    EXEC_SPAWN,
    EXEC_COUNT
} LirnExec;

/* Where the pass after parsing expects a name's binding, relative to the scope the name is
 * used in. The evaluator checks the scopes it meets against the shapes named here before it
 * believes the place, and searches for the name by number otherwise. */
typedef enum LirnReach {
    REACH_UNKNOWN = 0,
    REACH_SLOT,       /* slot `slot` of the scope, when its shape is `slot_shape` */
    REACH_OUTER_SLOT, /* that slot of the next scope out; the scope has shape `via_shape` */
    REACH_ROOT,       /* the root, which the scope is */
    REACH_OUTER_ROOT  /* the root, the next scope out; the scope has shape `via_shape` */
} LirnReach;

typedef struct LirnPlace {
    uint8_t reach; /* a LirnReach */
    uint8_t slot;
    const LirnScopeShape* slot_shape;
    const LirnScopeShape* via_shape;
} LirnPlace;

/* ---- The node --------------------------------------------------------------- */

struct LirnNode {
    LirnNodeType type;
    int32_t line;
    int32_t col;
    uint8_t exec; /* a LirnExec */
    union {
        struct { LirnNodeList items; } program;                 /* NODE_PROGRAM */
        struct { const char* name; } import_decl;              /* NODE_IMPORT */
        struct {                                               /* NODE_FLOW */
            const char* name;
            LirnKVList settings;
            LirnOutputConfig output;
        } flow;
        struct {                                               /* NODE_AGENT */
            const char* name;
            const char* provider;
            const char* model;
            const char* role;
            LirnMemorySlot memory[MEMORY_SLOT_COUNT];
            LirnValidation validation;
            LirnKVList learning;
            LirnNodeList tasks;
            LirnNode* task_graph;
            const char* transport;
            const char* endpoint;
            LirnNode* main;
            LirnKVList settings;
        } agent;
        struct {                                               /* NODE_TASK */
            const char* name;
            LirnKVList settings;
            LirnNode* io;
        } task;
        struct { LirnNodeList edges; } graph;                  /* NODE_GRAPH, NODE_TASK_GRAPH */
        struct {                                               /* NODE_GRAPH_EDGE, NODE_TASK_EDGE */
            const char* from;
            const char* to;
            int32_t on_success;
            int32_t on_fail;
            int32_t has_max_retries;
            int32_t max_retries;
            const char* condition;
            struct LirnNode* condition_expr; /* parsed `condition`; null when it does not parse */
            uint8_t condition_cut;           /* whether condition_expr has been set */
        } edge;
        struct {                                     /* NODE_ROLE, NODE_EMBEDDING, NODE_STORAGE, NODE_MCP */
            const char* name;
            LirnKVList settings;
        } decl;
        struct { LirnNodeList channels; } io;                  /* NODE_IO */
        struct {                                               /* NODE_IO_CHANNEL */
            int32_t direction;
            int32_t transport;
            const char* address;
        } channel;
        struct { LirnNodeList body; } block;                   /* NODE_BLOCK, NODE_MAIN, NODE_PARALLEL */
        struct {                                               /* NODE_ASSIGN; hash, length, symbol: see ident */
            const char* name;
            LirnNode* value;
            uint64_t hash;
            uint32_t length;
            uint32_t symbol;
            /* set with hash: the value is `name + t` and t cannot change a variable */
            uint8_t adds_in_place;
            LirnPlace place;
        } assign;
        struct {                                               /* NODE_IF */
            LirnNode* cond;
            LirnNodeList then_body;
            LirnNodeList else_body;
        } if_stmt;
        struct {                                               /* NODE_FOR */
            const char* var;
            LirnNode* iterable;
            LirnNodeList body;
            uint64_t hash; /* of var; see ident */
            uint32_t length;
            uint32_t symbol;
        } for_stmt;
        struct { LirnNode* cond; LirnNodeList body; } while_stmt; /* NODE_WHILE */
        struct { LirnNode* subject; LirnNodeList arms; } match;   /* NODE_MATCH */
        struct {                                               /* NODE_MATCH_ARM */
            LirnNode* pattern;
            LirnNode* body;
            const LirnScopeShape* shape; /* of the body's scope; null until resolved */
        } arm;
        struct {                                               /* NODE_TRY */
            LirnNodeList body;
            const char* catch_var;
            LirnNodeList catch_body;
            /* the slots of the body's scope and of the catch scope; null until resolved */
            const LirnScopeShape* body_shape;
            const LirnScopeShape* catch_shape;
        } try_stmt;
        struct { LirnNode* value; } raise;                     /* NODE_RAISE */
        struct { LirnNode* value; } ret;                       /* NODE_RETURN (value null when bare) */
        struct {                                               /* NODE_INTEROP */
            int32_t language;
            const char* code;
            LirnKVList inputs;
            int32_t code_line;
        } interop;
        struct { LirnNode* expr; } expr_stmt;                  /* NODE_EXPR_STMT */
        struct {                                               /* NODE_BINARY */
            int32_t op;
            LirnNode* left;
            LirnNode* right;
            /* set by the pass after parsing: each operand is a number literal or a plain name,
             * so reading it has no effect and needs no copy */
            uint8_t simple;
        } binary;
        struct { int32_t op; LirnNode* operand; } unary;       /* NODE_UNARY */
        struct { LirnNode* object; const char* name; } attr;   /* NODE_ATTR */
        struct {                                               /* NODE_METHOD_CALL */
            LirnNode* object;
            const char* name;
            LirnNodeList args;
            uint8_t pure_args; /* a LirnPurity of all the arguments together */
            uint8_t method;    /* the method's number (frontend/module_catalog.h); 0 until resolved */
        } method_call;
        struct { LirnNode* callee; LirnNodeList args; } call;  /* NODE_CALL */
        struct {                                               /* NODE_INDEX */
            LirnNode* target;
            LirnNode* index;
            bool safe;
            uint8_t pure_index; /* a LirnPurity of index */
        } index;
        struct { LirnNode* expr; } optional;                   /* NODE_OPTIONAL */
        struct {                                               /* NODE_IDENT */
            const char* name;
            /* lirn_name_hash of name and its length, set by the pass after parsing; 0 until then */
            uint64_t hash;
            uint32_t length;
            uint32_t symbol; /* the name's number (core/symbol_ids.h), set with hash; 0: none */
            uint8_t role; /* a LirnNameRole, set with hash */
            LirnPlace place;
        } ident;
        struct { double number; } number;                      /* NODE_NUMBER */
        struct {                                               /* NODE_STRING, NODE_FSTRING; text may hold NULs */
            const char* text;
            size_t length;
            LirnFStringPart* parts; /* NODE_FSTRING once cut (see part_count) */
            int32_t part_count;
            uint8_t cut;            /* whether parts is set; else holes are parsed when evaluated */
        } string;
        struct { int32_t value; } boolean;                     /* NODE_BOOL */
        struct { LirnNode* expr; } typeof_expr;                /* NODE_TYPEOF */
        struct {                                               /* NODE_INDEX_ASSIGN */
            LirnNode* target;
            LirnNode* index;
            LirnNode* value;
        } index_assign;
        struct {                                               /* NODE_ATTR_ASSIGN */
            LirnNode* object;
            const char* name;
            LirnNode* value;
        } attr_assign;
        struct { LirnNodeList items; } list;                   /* NODE_LIST */
        struct { LirnNodeList pairs; } dict;                   /* NODE_DICT */
        struct { const char* key; LirnNode* value; } pair;     /* NODE_DICT_PAIR */
        struct { const char* name; } run;                      /* NODE_RUN */
        struct {                                               /* NODE_TASK_CALL */
            LirnNode* target;
            const char* name;
            LirnNodeList args;
        } task_call;
        struct {                                               /* NODE_PIPELINE */
            LirnNode* input;
            LirnNodeList stages;
            int32_t parallel;
        } pipeline;
        struct { const char* agent; LirnNode* input; } spawn;  /* NODE_SPAWN */
        struct {                                               /* NODE_FUNC, NODE_LAMBDA */
            const char* name; /* null when anonymous */
            uint8_t is_arrow;
            LirnNodeList params; /* NODE_IDENT nodes */
            LirnNode* body;      /* a NODE_BLOCK, or the expression of an arrow body */
            /* the slots of a call's scope, parameters first; null until resolved */
            const LirnScopeShape* shape;
            /* set with shape: parameter i is slot i (no name repeated) */
            uint8_t params_in_slots;
        } func;
    } as;
};

/* What reading a variable name means: most names are plain bindings; two are the
 * current input and result. NAME_UNRESOLVED until the pass after parsing has run. */
/* Whether evaluating an expression can change a variable, as the pass after parsing found. */
typedef enum LirnPurity { PURITY_UNKNOWN = 0, PURITY_PURE, PURITY_IMPURE } LirnPurity;

typedef enum LirnNameRole { NAME_UNRESOLVED = 0, NAME_PLAIN, NAME_INPUT, NAME_RESULT } LirnNameRole;

/* ---- Node and list functions ------------------------------------------------ */

LirnNode* lirn_node_new(LirnArena* arena, LirnNodeType type, LirnLoc loc);
void lirn_nodelist_init(LirnNodeList* list);
void lirn_kvlist_init(LirnKVList* list);
int32_t lirn_nodelist_push(LirnNodeList* list, LirnNode* node, LirnArena* arena);
int32_t lirn_kvlist_push(LirnKVList* list, const char* key, LirnNode* node, LirnArena* arena);
LirnOutputConfig lirn_output_config_defaults(void);

#ifdef __cplusplus
}  /* extern "C" */

/* The tree's types are C types; these aliases let C++ code name them inside the namespace too. */
namespace lirn {
using ::LirnArena;
using ::LirnFStringPart;
using ::LirnKV;
using ::LirnKVList;
using ::LirnLoc;
using ::LirnMemorySlot;
using ::LirnNode;
using ::LirnNameRole;
using ::LirnPurity;
using ::LirnNodeList;
using ::LirnNodeType;
using ::LirnOp;
using ::LirnOutputConfig;
using ::LirnValidation;
}  // namespace lirn
#endif
