// The JSON files the loader targets find in their sandbox: chains, cycles,
// lists, broken and empty documents, a directory, a named pipe, translations.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qim::fuzzing {

inline std::vector<std::pair<std::string, std::string>> JSONFiles() {
  return {
      {"a.json", R"({"name":"a","next":"b.json","settings":"b.json","i18n":"t.json"})"},
      {"b.json", R"(["c.json",{"name":"b","port":8080},"a.json"])"},
      {"c.json", R"("d/e.json")"},
      {"d/e.json", R"({"Qim_start":null,"name":"e","secrets_files":["s.json"],"Qim_end":1})"},
      {"self.json", R"("self.json")"},
      {"loop1.json", R"(["loop2.json",{"x":1}])"},
      {"loop2.json", R"(["loop1.json",{"y":2}])"},
      {"s.json", R"({"password":"p","api_key":"k"})"},
      {"t.json", R"({"english":{"hello":"Hello {name}","list":["a","b"],"n":5,"Qim_start":"x"},)"
                 R"("spanish":{"bye":"Adiós"},"broken":3})"},
      {"bad.json", R"({"x":)"},
      {"bom.json", "\xEF\xBB\xBF{\"x\":1}"},
      {"empty.json", ""},
      {"text.json", R"("{\"inline\":true}")"},
      {"dir/", ""},
      {"pipe.json|", ""},
  };
}

}  // namespace qim::fuzzing
