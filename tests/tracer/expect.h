/* The programs' own account of the messages they send, kept as the analyser counts them, and
   written by rank 0 as the rows that trace-report -s must print, plus the findings it must print.
   Uses PMPI_ calls only, so that the bookkeeping itself is not traced. */
#ifndef TRACER_TEST_EXPECT_H
#define TRACER_TEST_EXPECT_H

#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXP_MAX 64
static int exp_sent[EXP_MAX];
static int exp_recvd[EXP_MAX];

static inline int exp_me(void) {
    int r;
    PMPI_Comm_rank(MPI_COMM_WORLD, &r);
    return r;
}

/* World ranks of the members of c, member i first being rank i of c. */
static inline int exp_members(MPI_Comm c, int* out) {
    MPI_Group g, w;
    int n, i, local[EXP_MAX];
    PMPI_Comm_group(c, &g);
    PMPI_Comm_group(MPI_COMM_WORLD, &w);
    PMPI_Group_size(g, &n);
    for (i = 0; i < n; ++i) local[i] = i;
    PMPI_Group_translate_ranks(g, n, local, w, out);
    PMPI_Group_free(&g);
    PMPI_Group_free(&w);
    return n;
}

static inline int exp_world(MPI_Comm c, int r) {
    int m[EXP_MAX];
    exp_members(c, m);
    return m[r];
}

/* Point-to-point, by world rank of the peer. */
static inline void exp_send(int peer) { exp_sent[peer]++; }
static inline void exp_recv(int peer) { exp_recvd[peer]++; }

/* MPI_Bcast, MPI_Scatter(v): the root sends to every member, itself included, and receives from itself. */
static inline void exp_root_to_all(MPI_Comm c, int root) {
    int m[EXP_MAX], n = exp_members(c, m), i, me = exp_me();
    if (m[root] == me) {
        for (i = 0; i < n; ++i) exp_sent[m[i]]++;
        exp_recvd[me]++;
    } else {
        exp_recvd[m[root]]++;
    }
}

/* MPI_Reduce, MPI_Gather(v): the root receives from every member and sends to itself. */
static inline void exp_all_to_root(MPI_Comm c, int root) {
    int m[EXP_MAX], n = exp_members(c, m), i, me = exp_me();
    if (m[root] == me) {
        for (i = 0; i < n; ++i) exp_recvd[m[i]]++;
        exp_sent[me]++;
    } else {
        exp_sent[m[root]]++;
    }
}

static FILE* exp_file;

/* Opens the expectation file on rank 0 (named by EXPECT_OUT); other ranks get NULL. */
static inline FILE* exp_open(void) {
    const char* path = getenv("EXPECT_OUT");
    if (exp_me() != 0 || !path) return NULL;
    if (!exp_file) exp_file = fopen(path, "w");
    return exp_file;
}

/* One finding that trace-report must print, as an extended regular expression; the three lines of
   a terminated call are matched as one line joined by '|'. Call on rank 0. */
static inline void exp_finding(const char* pattern) {
    FILE* f = exp_open();
    if (f) fprintf(f, "finding:%s\n", pattern);
}

/* A line of the calls per kind that trace-report -f must print for the process of that rank. */
static inline void exp_calls(int rank, int count, const char* name) {
    FILE* f = exp_open();
    if (f) fprintf(f, "calls:%d %d %s\n", rank, count, name);
}

static inline const char* exp_base(const char* path) {
    const char* s = strrchr(path, '/');
    return s ? s + 1 : path;
}

/* Gathers every rank's counts and writes the rows of the send/receive table; collective. */
static inline void exp_write_rows(void) {
    int n, i, k, mine[2 * EXP_MAX], all[2 * EXP_MAX * EXP_MAX];
    FILE* f;
    PMPI_Comm_size(MPI_COMM_WORLD, &n);
    for (i = 0; i < n; ++i) {
        mine[2 * i] = exp_sent[i];
        mine[2 * i + 1] = exp_recvd[i];
    }
    PMPI_Gather(mine, 2 * n, MPI_INT, all, 2 * n, MPI_INT, 0, MPI_COMM_WORLD);
    f = exp_open();
    if (!f) return;
    for (i = 0; i < n; ++i) {
        fprintf(f, "row:%4d|", i);
        for (k = 0; k < n; ++k) fprintf(f, "%4d/%4d|", all[2 * n * i + 2 * k], all[2 * n * i + 2 * k + 1]);
        fprintf(f, "\n");
    }
    fflush(f);
}

#endif
