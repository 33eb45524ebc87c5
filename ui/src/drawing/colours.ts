// Names for a layer's LED colour, from a fixed table of 81 entries.
const table: Array<[string, string]> = [
  ["RED", "ee204d"], ["SCARLET", "fc2847"], ["BRICK RED", "cb4154"], ["SUNSET ORANGE", "fd5e53"],
  ["BITTERSWEET", "fd7c6e"], ["MAHOGANY", "cd4a4c"], ["RAZZMATAZZ", "e3256b"], ["WILD STRAWBERRY", "ff43a4"],
  ["CERISE", "dd4492"], ["MAGENTA", "f664af"], ["HOT MAGENTA", "ff1dce"], ["PURPLE PIZZAZZ", "fe4eda"],
  ["PINK FLAMINGO", "fc74fd"], ["CARNATION PINK", "ffaacc"], ["PIGGY PINK", "fddde6"], ["LAVENDER", "fcb4d5"],
  ["ORCHID", "e29cd2"], ["WISTERIA", "cda4de"], ["MULBERRY", "c54b8c"], ["PLUM", "8e4585"],
  ["ROYAL PURPLE", "7851a9"], ["PURPLE HEART", "7442c8"], ["VIOLET", "926eae"], ["BLUE VIOLET", "7366bd"],
  ["INDIGO", "5d76cb"], ["PERIWINKLE", "c5d0e6"], ["BLUE BELL", "adadd6"], ["DENIM", "2b6cc4"],
  ["BLUE", "1f75fe"], ["NAVY BLUE", "1974d2"], ["MIDNIGHT BLUE", "1a4876"], ["CORNFLOWER", "9aceeb"],
  ["CERULEAN", "1dacd6"], ["PACIFIC BLUE", "1ca9c9"], ["SKY BLUE", "80daeb"], ["TURQUOISE BLUE", "77dde7"],
  ["ROBIN EGG BLUE", "1fcecb"], ["TEAL BLUE", "18a7b5"], ["AQUAMARINE", "78dbe2"], ["CARIBBEAN GREEN", "1cd3a2"],
  ["JUNGLE GREEN", "3bb08f"], ["SHAMROCK", "45cea2"], ["SEA GREEN", "9fe2bf"], ["GREEN", "1cac78"],
  ["FOREST GREEN", "6dae81"], ["ASPARAGUS", "87a96b"], ["OLIVE GREEN", "bab86c"], ["ELECTRIC LIME", "1df914"],
  ["SCREAMIN GREEN", "76ff7a"], ["INCHWORM", "b2ec5d"], ["YELLOW GREEN", "c5e384"], ["LASER LEMON", "fdfc74"],
  ["YELLOW", "fce883"], ["DANDELION", "fddb6d"], ["GOLDENROD", "fcd975"], ["SUNGLOW", "ffcf48"],
  ["NEON CARROT", "ffa343"], ["MANGO TANGO", "ff8243"], ["ORANGE", "ff7538"], ["BURNT ORANGE", "ff7f49"],
  ["ATOMIC TANGERINE", "ffa474"], ["MELON", "fdbcb4"], ["APRICOT", "fdd9b5"], ["PEACH", "ffcba4"],
  ["SALMON", "ff9baa"], ["TAN", "faa76c"], ["COPPER", "dd9475"], ["TUMBLEWEED", "deaa88"],
  ["GOLD", "e7c697"], ["CHESTNUT", "bc5d58"], ["BROWN", "b4674d"], ["SEPIA", "a5694f"],
  ["BEAVER", "9f8170"], ["MANATEE", "979aaa"], ["SILVER", "cdc5c2"], ["TIMBERWOLF", "dbd7d2"],
  ["WHITE", "ffffff"], ["GRAY", "95918c"], ["OUTER SPACE", "414a4c"], ["SHADOW", "8a795d"],
  ["BLACK", "232323"],
];

export const colourCount = table.length;

function rgb(hex: string): [number, number, number] {
  return [parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2, 4), 16), parseInt(hex.slice(4, 6), 16)];
}

// A layer colour as CSS: six hexadecimal digits get the number sign they may come without.
export function cssColour(colour: string): string {
  return /^[0-9a-fA-F]{6}$/.test(colour) ? `#${colour}` : colour;
}

// The nearest named colour; the earlier entry wins a tie. Other texts name themselves in capitals.
export function colourName(colour: string): string {
  const m = /^#?([0-9a-fA-F]{6})$/.exec(colour);
  if (!m || m[1] === undefined) return colour.toUpperCase();
  const [r, g, b] = rgb(m[1]);
  let best = "";
  let bestDistance = Infinity;
  for (const [name, hex] of table) {
    const [tr, tg, tb] = rgb(hex);
    const d = 0.3 * (r - tr) ** 2 + 0.59 * (g - tg) ** 2 + 0.11 * (b - tb) ** 2;
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}
