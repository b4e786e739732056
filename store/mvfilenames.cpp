/*
 * Joins the data directory, a fixed subfolder where there is one, and a file name into one path.
 * The array forms go through FormatInto and fail when text and NUL exceed the buffer; the string
 * forms grow as needed.
 */
#include "store/mvfilenames.h"

#include "platform/text.h"

bool DataFilePath(char (&out)[kPathSize], const char* dataDirectory, const char* file) {
  return mvplat::FormatInto(out, sizeof out, "%s/%s", dataDirectory, file);
}

std::string DataFilePath(std::string_view dataDirectory, const char* file) {
  return std::string(dataDirectory) + "/" + file;
}

bool CategoryFilePath(char (&out)[kPathSize], const char* dataDirectory, const char* fileName) {
  return mvplat::FormatInto(out, sizeof out, "%s/%s/%s", dataDirectory, kCategoryDirectory, fileName);
}

std::string CategoryFilePath(std::string_view dataDirectory, const char* fileName) {
  return std::string(dataDirectory) + "/" + kCategoryDirectory + "/" + fileName;
}

bool IndexFilePathOf(char* out, size_t outSize, const char* dataDirectory, const char* machineName,
                     const char* extension) {
  // Name and extension meet without a separator, so the extension brings its own dot: "PC1" and
  // ".tmn" end in "PC1.tmn".
  return mvplat::FormatInto(out, outSize, "%s/%s/%s%s", dataDirectory, kIndexDirectory, machineName, extension);
}
