#pragma once
// The check every run makes once its algos are built and before any of them
// creates a file: no file the run writes may be one it reads, and no two
// outputs may be one file.
//
// What is read: the run's own inputs (reads, reference, interval files,
// calibration tables) and each algo's inputPaths, each with every index a
// reader may open beside it (readdata/index/IndexNames.h) that exists. What
// is written: each algo's outputPaths, each with the indexes a writer may
// save beside it. Parts of outputs need no check: they are created
// exclusively under names no user file can hold.
//
// Files are compared by identity (device and inode, links followed) when
// they exist, else by their resolved name (the directory's real path and
// the last component), so "./out.vcf", "dir/../out.vcf" and a link all meet
// the file they name.
#include <string>
#include <vector>

class Algo;

// Throws std::invalid_argument naming both files, in the first of these forms
// that applies ("index X of output file Y" stands for an index written
// beside an output):
//     "Output file X of ALGO is the input file Y"
//     "Output file X of ALGO is also the output file Y of ALGO2"
//     "Index X of output file Y of ALGO is the input file Z"
//     "Index X of output file Y of ALGO is also the output file Z of ALGO2"
// Empty paths and "-" (standard output) are skipped. `runWritten` holds the
// files the run itself writes beside the algos' outputs, each with what names
// it (the list of created files and its variable, ZELKORIN_CREATED_LIST),
// checked as outputs of that name are: "Output file X of NAME is ...".
struct RunWrittenFile {
    std::string path;
    std::string namedBy;
};
void checkRunFiles(const std::vector<std::string>& runInputs, const std::vector<const Algo*>& algos,
                   const std::vector<RunWrittenFile>& runWritten = {});
