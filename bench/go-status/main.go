// A reference for the bench: the helper's /status written as a plain Go
// net/http handler with encoding/json, doing the same three looks at the
// IPC directory per request, in the helper's order (heartbeat.json for
// liveness, close-requested by its status, heartbeat.json again for the
// settings). Not part of the helper.
//
// Usage: go-status -port N -ipc DIR
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"time"
)

const staleThresholdMs = 3000

type beat struct {
	TsMs int64 `json:"ts_ms"`
}

type extras struct {
	PrefetchState      string `json:"prefetch_state"`
	ColorScheme        string `json:"color_scheme"`
	ShowMetadata       *bool  `json:"show_metadata"`
	SettingsGeneration int64  `json:"settings_generation"`
}

type status struct {
	PluginAlive        bool   `json:"plugin_alive"`
	HeartbeatAgeMs     int64  `json:"heartbeat_age_ms"`
	StaleThresholdMs   int64  `json:"stale_threshold_ms"`
	CloseRequested     bool   `json:"close_requested"`
	PrefetchState      string `json:"prefetch_state"`
	ColorScheme        string `json:"color_scheme"`
	ShowMetadata       bool   `json:"show_metadata"`
	SettingsGeneration int64  `json:"settings_generation"`
}

func main() {
	port := flag.Int("port", 0, "port on 127.0.0.1")
	ipc := flag.String("ipc", "", "IPC directory")
	flag.Parse()
	heartbeat := filepath.Join(*ipc, "heartbeat.json")
	closeMarker := filepath.Join(*ipc, "close-requested")
	http.HandleFunc("/status", func(w http.ResponseWriter, r *http.Request) {
		s := status{StaleThresholdMs: staleThresholdMs, PrefetchState: "unknown", ShowMetadata: true}
		if data, err := os.ReadFile(heartbeat); err == nil {
			var b beat
			if json.Unmarshal(data, &b) == nil {
				age := time.Now().UnixMilli() - b.TsMs
				s.PluginAlive, s.HeartbeatAgeMs = age < staleThresholdMs, age
			}
		}
		_, err := os.Stat(closeMarker)
		s.CloseRequested = err == nil
		if data, err := os.ReadFile(heartbeat); err == nil {
			var e extras
			if json.Unmarshal(data, &e) == nil {
				if e.PrefetchState != "" {
					s.PrefetchState = e.PrefetchState
				}
				s.ColorScheme, s.SettingsGeneration = e.ColorScheme, e.SettingsGeneration
				if e.ShowMetadata != nil {
					s.ShowMetadata = *e.ShowMetadata
				}
			}
		}
		w.Header().Set("Content-Type", "application/json")
		w.Header().Set("Cache-Control", "no-store")
		json.NewEncoder(w).Encode(s)
	})
	fmt.Fprintf(os.Stderr, "listening on 127.0.0.1:%d\n", *port)
	log.Fatal(http.ListenAndServe(fmt.Sprintf("127.0.0.1:%d", *port), nil))
}
