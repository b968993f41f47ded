// The status page: /status.json fetched twice a second, one tile per
// station kept and updated in place.
"use strict";

const DAY_MS = 24 * 3600 * 1000;
const tiles = new Map();
// A token for a monitor that asks for one, given as #token=... in the address.
const token = new URLSearchParams(location.hash.slice(1)).get("token");

function duration(seconds) {
  const s = Math.floor(seconds);
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
}

function level(dbfs) {
  if (dbfs === null) return "–";
  // Full scale reads 0.0, not -0.0.
  return (Math.abs(dbfs) < 0.05 ? 0 : dbfs).toFixed(1) + " dBFS";
}

function tileFor(name) {
  let tile = tiles.get(name);
  if (!tile) {
    tile = document.getElementById("tile").content.firstElementChild.cloneNode(true);
    tile.dataset.station = name;
    tile.querySelector(".name").textContent = name;
    tile.querySelector(".name").title = name;
    document.getElementById("tiles").appendChild(tile);
    tiles.set(name, tile);
  }
  return tile;
}

function drawTimeline(box, spans, now) {
  const from = now - DAY_MS;
  const parts = [];
  for (const span of spans) {
    const start = Math.max(Date.parse(span.start), from);
    const end = span.end === null ? now : Date.parse(span.end);
    if (end < from) continue;
    const el = document.createElement("span");
    el.className = span.state;
    // Placed from the right, so that a short stretch that has just begun
    // grows leftwards from "now" at its least width instead of off the edge.
    el.style.right = (Math.max(now - end, 0) / DAY_MS * 100).toFixed(3) + "%";
    el.style.width = (Math.max(end - start, 0) / DAY_MS * 100).toFixed(3) + "%";
    let what = span.state;
    if (span.count > 1) {
      // Several stretches drawn as one: paler the less of it they filled.
      el.classList.add("folded");
      const share = span.seconds * 1000 / Math.max(end - Date.parse(span.start), 1);
      el.style.opacity = Math.min(Math.max(share, 0.4), 1).toFixed(2);
      what = span.count + " " + span.state + " stretches, " + duration(span.seconds) + " in all,";
    }
    el.title = what + (span.channel ? " (channel " + span.channel + ")" : "") + " from " +
      new Date(start).toLocaleTimeString() + (span.end === null ? " on" : " to " + new Date(end).toLocaleTimeString());
    parts.push(el);
  }
  box.replaceChildren(...parts);
}

function show(status) {
  const now = Date.parse(status.now);
  const seen = new Set();
  for (const s of status.stations) {
    seen.add(s.name);
    const tile = tileFor(s.name);
    tile.className = "tile " + s.state;
    tile.dataset.state = s.state;
    const badge = tile.querySelector(".state");
    badge.className = "state " + s.state;
    badge.textContent = s.state;
    tile.querySelector(".level").textContent = s.state === "down" ? "–" : level(s.peak_dbfs);
    tile.querySelector(".since").textContent = "for " + duration(s.seconds_in_state);
    let note = s.down_reason || "";
    if (s.channels) note = s.channels.map((c) => "ch " + c.channel + ": " + c.state).join(", ");
    tile.querySelector(".reason").textContent = note;
    const key = JSON.stringify(s.timeline);
    const box = tile.querySelector(".timeline");
    // Redrawn when a stretch changed, and once a minute as time moves on.
    if (box.dataset.key !== key || now - (box.dataset.drawn || 0) > 60000) {
      drawTimeline(box, s.timeline, now);
      box.dataset.key = key;
      box.dataset.drawn = now;
    }
  }
  for (const [name, tile] of tiles) {
    if (!seen.has(name)) {
      tile.remove();
      tiles.delete(name);
    }
  }
  document.getElementById("updated").textContent = "updated " + new Date(now).toLocaleTimeString();
}

async function poll() {
  try {
    const response = await fetch("status.json", {
      cache: "no-store",
      headers: token ? { Authorization: "Bearer " + token } : {},
    });
    if (!response.ok) throw new Error("HTTP " + response.status);
    show(await response.json());
  } catch (e) {
    document.getElementById("updated").textContent = "no answer from the monitor (" + e.message + ")";
  }
  setTimeout(poll, 500);
}

poll();
