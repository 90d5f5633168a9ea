#include "TFuncTable.h"

TFuncTable::TFuncTable()
    : entries_{{1, "MPI_Init"},
               {2, "MPI_Finalize"},
               {3, "MPI_Send"},
               {4, "MPI_Recv"},
               {8, "MPI_Isend"},
               {9, "MPI_Irecv"},
               {16, "MPI_Wait"},
               {6, "MPI_Reduce"},
               {5, "MPI_Bcast"},
               {11, "MPI_Scatter"},
               {12, "MPI_Scatterv"},
               {13, "MPI_Gather"},
               {14, "MPI_Gatherv"},
               {32, "MPI_Comm_dup"},
               {33, "MPI_Comm_split"},
               {34, "MPI_Cart_create"},
               {35, "MPI_Cart_sub"},
               {36, "MPI_Comm_free"},
               {24, "MPI_Wait for Isend"},
               {25, "MPI_Wait for Irecv"}} {}

std::string TFuncTable::nameOf(uint32_t kind) const {
    for (const auto& [code, name] : entries_)
        if (code == kind) return name;
    return "Unknown";
}
