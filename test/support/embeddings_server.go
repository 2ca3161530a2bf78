// A tiny embeddings server on Go's net/http (standard library only), as self-hosted inference
// servers written in Go are: HTTP/1.1 on plain http. Listens on 127.0.0.1:PORT (the argument)
// and answers POST /v1/embeddings with one row a text: [bytes of the text, 0.5, -1, 0.25].
package main

import (
	"encoding/json"
	"net/http"
	"os"
)

type request struct {
	Input []string `json:"input"`
}

type item struct {
	Object    string    `json:"object"`
	Embedding []float64 `json:"embedding"`
	Index     int       `json:"index"`
}

func main() {
	http.HandleFunc("/v1/embeddings", func(w http.ResponseWriter, r *http.Request) {
		var req request
		if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		data := make([]item, len(req.Input))
		for i, text := range req.Input {
			data[i] = item{"embedding", []float64{float64(len(text)), 0.5, -1, 0.25}, i}
		}
		w.Header().Set("content-type", "application/json")
		json.NewEncoder(w).Encode(map[string]any{
			"object": "list", "data": data, "model": "m",
			"usage": map[string]int{"prompt_tokens": len(req.Input), "total_tokens": len(req.Input)},
		})
	})
	if err := http.ListenAndServe("127.0.0.1:"+os.Args[1], nil); err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
}
