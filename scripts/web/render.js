// Draws the world on the canvas: background grid, map border, pellets, then cells from the
// smallest up (so bigger cells cover the ones they are about to eat), with names on player
// cells. Pellets never move, so they are painted into one cached picture per 512-unit tile,
// repainted only when a tile's pellets change or the zoom drifts away from the picture's; names
// are cached pictures too. A frame with thousands of pellets then costs a few image copies.

import { CELL_EJECTED_MASS, CELL_PLAYER, CELL_VIRUS } from "./protocol.js";
import { TILE, tileKey } from "./world.js";

const GRID_STEP = 50;            // world units between grid lines
const TILE_MARGIN = 24;          // world units around a tile for pellets (radius 20 at most)
const ZOOM_SLACK = 1.15;         // a tile picture serves zooms within this factor of its own
const MAX_TILES = 96;            // pictures kept, visible or not
const SETTLE_REPAINTS = 4;       // tiles repainted per frame to the exact zoom once it settles
const MIN_NAME_RADIUS = 12;      // cells smaller on screen carry no name
const MIN_NAME_PX = 12;          // smallest name height on screen
const MAX_CACHED_NAMES = 2000;   // more than ever fit on one screen, so a frame never thrashes
const MAX_CACHED_CELLS = 2000;
const SPRITE_STEP = 1.04;        // cell pictures come in radius steps of 4 %
const MAX_SPRITE_RADIUS = 200;   // device pixels; bigger cells are drawn as paths
const SMOOTH_RADIUS = 32;        // device pixels; smaller cell pictures are drawn filtered

export function cssColor(argb) {
    return "#" + (argb & 0xffffff).toString(16).padStart(6, "0");
}

function darker(argb) {
    const r = ((argb >> 16) & 255) * 0.75, g = ((argb >> 8) & 255) * 0.75, b = (argb & 255) * 0.75;
    return `rgb(${r | 0},${g | 0},${b | 0})`;
}

export class Renderer {
    constructor(canvas, world) {
        this.canvas = canvas;
        this.ctx = canvas.getContext("2d", { alpha: false });
        this.world = world;
        this.tiles = new Map();           // tile key -> { bitmap, scale, count, bx, by }
        this.nameSprites = new Map();     // "nick|px" -> { bitmap, width, height }
        this.cellSprites = new Map();     // "type|rgb|step" -> { bitmap, width, radius }
        this.order = [];
        // What the last frame showed, in CSS pixels: read by tests and by the benchmark.
        this.drawn = { frame: 0, own: [], cells: 0, pellets: 0, scale: 0 };
    }

    resize() {
        const ratio = window.devicePixelRatio || 1;
        const w = window.innerWidth, h = window.innerHeight;
        if (this.width === w && this.height === h && this.ratio === ratio) return;
        this.width = w;
        this.height = h;
        this.ratio = ratio;
        this.canvas.width = Math.round(w * ratio);
        this.canvas.height = Math.round(h * ratio);
        this.canvas.style.width = w + "px";
        this.canvas.style.height = h + "px";
    }

    /** World coordinates of a point on the screen (CSS pixels). */
    toWorld(sx, sy) {
        const cam = this.world.camera;
        return { x: cam.x + (sx - this.width / 2) / cam.scale, y: cam.y + (sy - this.height / 2) / cam.scale };
    }

    draw() {
        const ctx = this.ctx, world = this.world, cam = world.camera;
        const w = this.width, h = this.height, scale = cam.scale;
        ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
        ctx.fillStyle = "#f3f5f9";
        ctx.fillRect(0, 0, w, h);
        // From here on, world coordinates.
        this.worldTransform = [this.ratio * scale, 0, 0, this.ratio * scale,
                               this.ratio * (w / 2 - cam.x * scale), this.ratio * (h / 2 - cam.y * scale)];
        ctx.setTransform(...this.worldTransform);
        const left = cam.x - w / 2 / scale, right = cam.x + w / 2 / scale;
        const top = cam.y - h / 2 / scale, bottom = cam.y + h / 2 / scale;
        this.drawGrid(left, top, right, bottom, scale);
        this.drawBorder(scale, left, top, right, bottom);
        const pellets = this.drawPellets(left, top, right, bottom);
        const cells = this.drawCells(left, top, right, bottom, scale);
        this.drawn = {
            frame: this.drawn.frame + 1,
            own: world.ownCells().map((c) => ({
                id: c.id, color: c.color, r: c.size * scale,
                x: w / 2 + (c.x - cam.x) * scale, y: h / 2 + (c.y - cam.y) * scale,
            })),
            cells, pellets, scale,
        };
    }

    drawGrid(left, top, right, bottom, scale) {
        const ctx = this.ctx;
        ctx.beginPath();
        for (let x = Math.floor(left / GRID_STEP) * GRID_STEP; x < right; x += GRID_STEP) {
            ctx.moveTo(x, top);
            ctx.lineTo(x, bottom);
        }
        for (let y = Math.floor(top / GRID_STEP) * GRID_STEP; y < bottom; y += GRID_STEP) {
            ctx.moveTo(left, y);
            ctx.lineTo(right, y);
        }
        ctx.strokeStyle = "rgba(0, 0, 0, 0.08)";
        ctx.lineWidth = 1 / scale;
        ctx.stroke();
    }

    drawBorder(scale, left, top, right, bottom) {
        if (!this.world.mapSize) return;
        const half = this.world.mapSize / 2, ctx = this.ctx;
        // Outside the map is shaded.
        ctx.beginPath();
        ctx.rect(left, top, right - left, bottom - top);
        ctx.rect(-half, -half, 2 * half, 2 * half);
        ctx.fillStyle = "rgba(40, 50, 70, 0.12)";
        ctx.fill("evenodd");
        ctx.strokeStyle = "#d0342c";
        ctx.lineWidth = Math.max(4, 3 / scale);
        ctx.strokeRect(-half, -half, 2 * half, 2 * half);
    }

    drawPellets(left, top, right, bottom) {
        const world = this.world, scale = world.camera.scale * this.ratio;
        if (world.allTilesChanged) {
            for (const key of [...this.tiles.keys()]) this.dropTile(key);
            world.allTilesChanged = false;
        }
        for (const key of world.changedTiles) this.dropTile(key);
        world.changedTiles.clear();

        const x0 = Math.floor((left - TILE_MARGIN) / TILE), x1 = Math.floor((right + TILE_MARGIN) / TILE);
        const y0 = Math.floor((top - TILE_MARGIN) / TILE), y1 = Math.floor((bottom + TILE_MARGIN) / TILE);
        // A tile is repainted when it changed or the zoom went far from its picture's; once the
        // zoom has settled, a few per frame are repainted at exactly the zoom, so that they are
        // copied pixel for pixel, the cheapest way to draw a picture.
        const stale = [];
        let budget = world.camera.settled ? SETTLE_REPAINTS : 0;
        for (let bx = x0; bx <= x1; bx++) {
            for (let by = y0; by <= y1; by++) {
                const tile = this.tiles.get(bx * 65536 + by);
                if (!tile || tile.scale > scale * ZOOM_SLACK || tile.scale < scale / ZOOM_SLACK
                        || (tile.scale !== scale && tile.count && budget-- > 0)) {
                    stale.push([bx, by]);
                }
            }
        }
        if (stale.length) this.paintTiles(stale, scale);
        const ctx = this.ctx, size = TILE + 2 * TILE_MARGIN, cam = world.camera;
        const originX = this.canvas.width / 2 - cam.x * scale, originY = this.canvas.height / 2 - cam.y * scale;
        for (let bx = x0; bx <= x1; bx++) {
            for (let by = y0; by <= y1; by++) {
                const tile = this.tiles.get(bx * 65536 + by);
                if (!tile.count) continue;
                const x = bx * TILE - TILE_MARGIN, y = by * TILE - TILE_MARGIN;
                if (tile.scale === scale) {
                    ctx.setTransform(1, 0, 0, 1, 0, 0);
                    ctx.drawImage(tile.bitmap, Math.round(originX + x * scale), Math.round(originY + y * scale));
                    ctx.setTransform(...this.worldTransform);
                } else {
                    ctx.drawImage(tile.bitmap, x, y, size, size);
                }
            }
        }
        if (this.tiles.size > MAX_TILES) {
            for (const [key, tile] of this.tiles) {
                if (tile.bx < x0 || tile.bx > x1 || tile.by < y0 || tile.by > y1) this.dropTile(key);
            }
        }
        // The pellets in view, counted for tests and the benchmark.
        let count = 0;
        for (const p of world.pellets.values()) {
            if (p.x + p.size >= left && p.x - p.size <= right && p.y + p.size >= top && p.y - p.size <= bottom) count++;
        }
        return count;
    }

    /** Repaints the listed tiles at the current zoom (scale in device pixels per unit). */
    paintTiles(list, scale) {
        const wanted = new Map();
        for (const [bx, by] of list) {
            const key = bx * 65536 + by;
            let tile = this.tiles.get(key);
            if (!tile) {
                tile = { bitmap: null, bx, by };
                this.tiles.set(key, tile);
            }
            tile.pellets = [];
            wanted.set(key, tile);
        }
        for (const p of this.world.pellets.values()) {
            const tile = wanted.get(tileKey(p.x, p.y));
            if (tile) tile.pellets.push(p);
        }
        const pixels = Math.ceil((TILE + 2 * TILE_MARGIN) * scale);
        for (const tile of wanted.values()) {
            const { pellets, bx, by } = tile;
            tile.pellets = null;
            tile.scale = scale;
            tile.count = pellets.length;
            if (tile.bitmap) tile.bitmap.close();
            tile.bitmap = null;
            if (!pellets.length) continue;
            const canvas = new OffscreenCanvas(pixels, pixels);
            const c = canvas.getContext("2d");
            c.setTransform(scale, 0, 0, scale, (TILE_MARGIN - bx * TILE) * scale, (TILE_MARGIN - by * TILE) * scale);
            // One path per colour.
            pellets.sort((a, b) => a.color - b.color);
            for (let i = 0; i < pellets.length; ) {
                const color = pellets[i].color & 0xffffff;
                c.beginPath();
                for (; i < pellets.length && (pellets[i].color & 0xffffff) === color; i++) {
                    const p = pellets[i];
                    c.moveTo(p.x + p.size, p.y);
                    c.arc(p.x, p.y, p.size, 0, Math.PI * 2);
                }
                c.fillStyle = cssColor(color);
                c.fill();
            }
            tile.bitmap = canvas.transferToImageBitmap();
        }
    }

    dropTile(key) {
        const tile = this.tiles.get(key);
        if (!tile) return;
        if (tile.bitmap) tile.bitmap.close();
        this.tiles.delete(key);
    }

    drawCells(left, top, right, bottom, scale) {
        const order = this.order;
        order.length = 0;
        for (const cell of this.world.cells.values()) {
            const r = cell.size;
            if (cell.x + r < left || cell.x - r > right || cell.y + r < top || cell.y - r > bottom) continue;
            order.push(cell);
        }
        order.sort((a, b) => a.size - b.size || a.id - b.id);
        for (const cell of order) this.drawCell(cell, scale);
        this.ctx.imageSmoothingEnabled = true;
        return order.length;
    }

    drawCell(cell, scale) {
        const r = cell.size, px = r * scale * this.ratio;
        if (px <= MAX_SPRITE_RADIUS) {
            // From a picture made at the next radius step up, scaled down a little.
            const step = Math.max(0, Math.ceil(Math.log(px) / Math.log(SPRITE_STEP)));
            const key = `${cell.type}|${cell.color & 0xffffff}|${step}`;
            let sprite = this.cellSprites.get(key);
            if (!sprite) {
                if (this.cellSprites.size > MAX_CACHED_CELLS) clearPictures(this.cellSprites);
                sprite = renderCell(cell.type, cell.color, SPRITE_STEP ** step);
                this.cellSprites.set(key, sprite);
            }
            const d = (sprite.width / sprite.radius) * r;
            // A big picture drawn at most 4 % smaller looks the same with the cheapest sampling,
            // which costs a fraction of filtering; small ones keep their smooth edges.
            this.ctx.imageSmoothingEnabled = px < SMOOTH_RADIUS;
            this.ctx.drawImage(sprite.bitmap, cell.x - d / 2, cell.y - d / 2, d, d);
        } else {
            cellPath(this.ctx, cell.type, cell.x, cell.y, r);
            paintCell(this.ctx, cell.type, cell.color, r);
        }
        if (cell.type === CELL_PLAYER && cell.nick && r * scale >= MIN_NAME_RADIUS) {
            this.ctx.imageSmoothingEnabled = false;
            this.drawName(cell, r, scale);
        }
    }

    drawName(cell, r, scale) {
        // Names are pictures at whole device-pixel heights, copied unscaled; a long name reaches
        // past a small cell rather than shrink out of reach of the eye.
        const size = Math.round(Math.min(96, Math.max(MIN_NAME_PX, r * scale * 0.42)) * this.ratio);
        const key = cell.nick + "|" + size;
        let sprite = this.nameSprites.get(key);
        if (!sprite) {
            if (this.nameSprites.size > MAX_CACHED_NAMES) clearPictures(this.nameSprites);
            sprite = renderName(cell.nick, size);
            this.nameSprites.set(key, sprite);
        }
        // In device pixels at whole-pixel places: a plain copy, many times cheaper than a
        // picture drawn through the world's transform.
        const t = this.worldTransform, ctx = this.ctx;
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.drawImage(sprite.bitmap, Math.round(t[0] * cell.x + t[4] - sprite.width / 2),
                      Math.round(t[3] * cell.y + t[5] - sprite.height / 2));
        ctx.setTransform(t[0], t[1], t[2], t[3], t[4], t[5]);
    }
}

function clearPictures(cache) {
    for (const picture of cache.values()) picture.bitmap.close();
    cache.clear();
}

/** The outline of a cell: a virus is a spiky ball, everything else a circle. */
function cellPath(ctx, type, x, y, r) {
    ctx.beginPath();
    if (type === CELL_VIRUS) {
        const spikes = Math.max(12, Math.min(40, Math.round(r / 4)));
        for (let i = 0; i <= 2 * spikes; i++) {
            const a = (i * Math.PI) / spikes, d = i % 2 ? r * 0.92 : r * 1.04;
            ctx.lineTo(x + Math.cos(a) * d, y + Math.sin(a) * d);
        }
    } else {
        ctx.arc(x, y, r, 0, Math.PI * 2);
    }
}

/** Fills the current path in the cell's colour, edged in a darker shade (not ejected mass). */
function paintCell(ctx, type, color, r) {
    ctx.fillStyle = cssColor(color);
    ctx.fill();
    if (type !== CELL_EJECTED_MASS) {
        ctx.lineWidth = Math.max(r * 0.06, 1);
        ctx.strokeStyle = darker(color);
        ctx.stroke();
    }
}

/** A cell of radius r pixels on a transparent square, with room for the edge and spikes. */
// Pictures are made on offscreen canvases and kept as image bitmaps: drawing a bitmap needs no
// snapshot of a canvas that might have changed, which matters with a thousand of them a frame.
function renderCell(type, color, r) {
    const half = Math.ceil(r * 1.1) + 2;
    const canvas = new OffscreenCanvas(2 * half, 2 * half);
    const c = canvas.getContext("2d");
    cellPath(c, type, half, half, r);
    paintCell(c, type, color, r);
    const bitmap = canvas.transferToImageBitmap();
    return { bitmap, width: 2 * half, radius: r };
}

const measure = new OffscreenCanvas(1, 1).getContext("2d");

function renderName(nick, size) {
    const font = `bold ${size}px system-ui, sans-serif`;
    measure.font = font;
    const width = Math.max(1, Math.ceil(measure.measureText(nick).width + size / 2));
    const height = Math.ceil(size * 1.4);
    const canvas = new OffscreenCanvas(width, height);
    const c = canvas.getContext("2d");
    c.font = font;
    c.textAlign = "center";
    c.textBaseline = "middle";
    c.lineWidth = Math.max(2, size / 8);
    c.strokeStyle = "#000";
    c.fillStyle = "#fff";
    c.strokeText(nick, width / 2, height / 2);
    c.fillText(nick, width / 2, height / 2);
    return { bitmap: canvas.transferToImageBitmap(), width, height };
}
